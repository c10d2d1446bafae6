// The Sources under an answer and the passage they open, Arabic.
export default {
  title: "المصادر",
  forgotten: "لم يعد هذا المستند هنا. لقد نُسي، أو لم يكن من مستنداتك قط.",
  fromThisChat: "من هذه المحادثة، {time}",
  fromAChat: "من محادثة",
  showMore: "عرض المزيد",
  showLess: "عرض أقل",
  brought: "مجلوب من {app}",
  anotherApp: "تطبيق ذكاء اصطناعي آخر",
  remembered: "تذكّرته أنت",
  sourceLabel: "المصدر، {name}",
  opening: "جارٍ فتح المقطع…",
  passageFrom: "مقطع من {name}",
  unreadable: "تعذّر على Tolvar فتح هذا المستند.",
  close: "إغلاق",
};
