// The quick-ask window, Arabic.
export default {
  askTolvar: "اسأل Tolvar",
  ask: "اسأل",
  stop: "إيقاف",
  close: "إغلاق",
  presets: ["لخّص تذكيراتي لهذا اليوم", "اكتب مسودة ملاحظة متابعة سريعة", "تذكّر ملاحظة لوقت لاحق"],
  noModel: "لم يُثبَّت أي نموذج بعد. ثبّت نموذجًا لتبدأ المحادثة.",
  runningLocally: "يعمل على هذا الجهاز",
  hint: "Enter للإرسال · Esc للإغلاق",
  openInTolvar: "فتح في Tolvar",
};
