// The model pill and its sheet, Arabic.
export default {
  model: "النموذج",
  loaded: "محمَّل",
  notLoaded: "غير محمَّل",
  chooseModel: "اختر نموذجًا",
  manageModels: "إدارة النماذج",
  close: "إغلاق",
  defaultModel: "النموذج الافتراضي",
  noModelInstalled: "لا يوجد نموذج مثبت",
  tightFit: "(ملاءمة ضيقة)",
  tooBig: "(كبير جدًا)",
  isDefault: "افتراضي",
  doesntRun: "{label} (لا يعمل بعد)",
  speedWords: {
    fast: "سريع",
    usable: "مقبول",
    slow: "بطيء",
  },
  answersNext: "سيجيب {name} بدءًا من رسالتك التالية",
};
