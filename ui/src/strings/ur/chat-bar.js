// The model pill and its sheet, Urdu.
export default {
  model: "ماڈل",
  loaded: "لوڈ شدہ",
  notLoaded: "لوڈ نہیں",
  chooseModel: "ماڈل چنیں",
  manageModels: "ماڈلز کا انتظام",
  close: "بند کریں",
  defaultModel: "ڈیفالٹ ماڈل",
  noModelInstalled: "کوئی ماڈل انسٹال نہیں",
  tightFit: "(تنگ فٹ)",
  tooBig: "(بہت بڑا)",
  isDefault: "ڈیفالٹ",
  doesntRun: "{label} (ابھی نہیں چلتا)",
  speedWords: {
    fast: "تیز",
    usable: "قابل استعمال",
    slow: "سست",
  },
  answersNext: "{name} آپ کے اگلے پیغام سے جواب دے گا",
};
