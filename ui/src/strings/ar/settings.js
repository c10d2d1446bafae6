// Settings words, Arabic.
export default {
  "on": "تشغيل",
  "off": "إيقاف",
  "title": "الإعدادات",
  "listLabel": "أقسام الإعدادات",
  "sections": {
    "general": "اللغة",
    "appearance": "المظهر",
    "chat": "الدردشة",
    "shortcuts": "الاختصارات",
    "voice": "الصوت",
    "personalize": "التخصيص",
    "performance": "الأداء",
    "models": "المحرك",
    "privacy": "الخصوصية",
    "permissions": "الأذونات",
    "receipt": "إيصال الخصوصية",
    "applock": "قفل التطبيق",
    "export": "النسخ الاحتياطي",
    "devices": "المشاركة",
    "cloud": "الخوادم",
    "recovery": "إعادة الضبط",
    "developer": "المطوّر",
    "advanced": "متقدم",
    "tools": "خوادم الأدوات",
    "apis": "واجهات API",
    "help": "المساعدة",
    "feedback": "الملاحظات",
    "about": "حول"
  },
  "groups": {
    "general": "عام",
    "assistant": "الذكاء الاصطناعي والمساعد",
    "privacy": "الخصوصية والأمان",
    "data": "البيانات والأجهزة",
    "support": "الدعم"
  },
  "routeRows": {
    "assistants": "المساعدون",
    "schedules": "الجداول",
    "network": "الشبكة"
  },
  "needsLook": "يحتاج إلى نظرة",
  "searchLabel": "البحث في الإعدادات",
  "resultsLabel": "الإعدادات المطابقة",
  "noMatch": "لا يوجد إعداد بهذا الاسم",
  "clearSearch": "مسح البحث",
  "reading": "جارٍ قراءة إعداداتك…",
  "tryAgain": "حاول مرة أخرى",
  "upgradeNotice": "لم تعد النماذج السحابية موجودة في Tolvar. حُذفت مفاتيحك من هذا الجهاز. محادثاتك القديمة ما زالت هنا.",
  "review": "مراجعة",
  "reviewLabel": "مراجعة: {text}",
  "dismiss": "إخفاء حتى التشغيل التالي",
  "more": " و{n} غيرها.",
  "notBuilt": "هذا القسم لم يُبنَ بعد.",
  "problems": {
    "blocked": "تعذّر على Tolvar فتح بياناتك.",
    "readingStopped": "توقفت قراءة مستند.",
    "readingStoppedNamed": "توقفت قراءة مستند: {name}.",
    "didNotFinish": {
      "correctionReview": "لم تكتمل مراجعة تصحيح.",
      "extractionRun": "لم تكتمل قراءة مستند.",
      "forget": "لم يكتمل حذف من الذاكرة.",
      "export": "لم يكتمل تصدير.",
      "other": "لم تكتمل عملية."
    },
    "engine": "لم يبدأ محرك النموذج.",
    "engineMissing": "محرك Tolvar مفقود من هذا التثبيت. أعد تثبيت Tolvar لإصلاح ذلك.",
    "custody": "لم يتم التحقق من كل ضوابط التخزين لديك."
  }
};
