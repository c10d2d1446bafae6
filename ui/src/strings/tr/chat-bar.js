// The model pill and its sheet, Turkish.
export default {
  model: "Model",
  loaded: "Yüklü",
  notLoaded: "Yüklü değil",
  chooseModel: "Model seçin",
  manageModels: "Modelleri yönet",
  close: "Kapat",
  defaultModel: "Varsayılan model",
  noModelInstalled: "Yüklü model yok",
  tightFit: "(sınırda)",
  tooBig: "(çok büyük)",
  isDefault: "Varsayılan",
  doesntRun: "{label} (henüz çalışmıyor)",
  speedWords: {
    fast: "Hızlı",
    usable: "Kullanılabilir",
    slow: "Yavaş",
  },
  answersNext: "{name} bir sonraki mesajınızdan itibaren yanıt verir",
};
