// The model pill and its sheet, Hindi.
export default {
  model: "मॉडल",
  loaded: "लोड है",
  notLoaded: "लोड नहीं",
  chooseModel: "मॉडल चुनें",
  manageModels: "मॉडल प्रबंधित करें",
  close: "बंद करें",
  defaultModel: "डिफ़ॉल्ट मॉडल",
  noModelInstalled: "कोई मॉडल इंस्टॉल नहीं",
  tightFit: "(तंग फ़िट)",
  tooBig: "(बहुत बड़ा)",
  isDefault: "डिफ़ॉल्ट",
  doesntRun: "{label} (अभी नहीं चलता)",
  speedWords: {
    fast: "तेज़",
    usable: "ठीक-ठाक",
    slow: "धीमा",
  },
  answersNext: "{name} आपके अगले संदेश से जवाब देगा",
};
