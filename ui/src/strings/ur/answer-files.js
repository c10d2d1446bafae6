export default {
  saveAs: "اس طرح محفوظ کریں…",
  saveMenu: "یہ جواب اس صورت میں محفوظ کریں",
  md: "Markdown",
  txt: "سادہ متن",
  html: "HTML دستاویز",
  pdf: "PDF دستاویز",
  savedAs: "{name} کے نام سے محفوظ ہو گیا",
  saveFailed: "یہ فائل محفوظ نہیں ہو سکی۔",
  pdfLossy: "{name} کے نام سے محفوظ ہو گیا۔ کچھ حروف PDF کے فونٹس میں نہیں ہیں اور \"?\" دکھتے ہیں؛ انہیں رکھنے کے لیے HTML میں محفوظ کریں۔",
  saveHtml: "HTML میں محفوظ کریں",
};
