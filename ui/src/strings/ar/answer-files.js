export default {
  saveAs: "حفظ باسم…",
  saveMenu: "حفظ هذه الإجابة بصيغة",
  md: "Markdown",
  txt: "نص عادي",
  html: "مستند HTML",
  pdf: "مستند PDF",
  savedAs: "حُفظ باسم {name}",
  saveFailed: "تعذّر حفظ هذا الملف.",
  pdfLossy: "حُفظ باسم {name}. بعض الحروف غير موجودة في خطوط PDF وتظهر كـ \"?\"؛ احفظ بصيغة HTML للاحتفاظ بها.",
  saveHtml: "حفظ بصيغة HTML",
};
