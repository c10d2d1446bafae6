// Settings words, Urdu.
export default {
  "on": "آن",
  "off": "آف",
  "title": "ترتیبات",
  "listLabel": "ترتیبات کے حصے",
  "sections": {
    "general": "زبان",
    "appearance": "ظاہری شکل",
    "chat": "چیٹ",
    "shortcuts": "شارٹ کٹس",
    "voice": "آواز",
    "personalize": "ذاتی بنائیں",
    "performance": "کارکردگی",
    "models": "انجن",
    "privacy": "رازداری",
    "permissions": "اجازتیں",
    "receipt": "رازداری کی رسید",
    "applock": "ایپ لاک",
    "export": "بیک اپ",
    "devices": "اشتراک",
    "cloud": "سرورز",
    "recovery": "ری سیٹ",
    "developer": "ڈویلپر",
    "advanced": "اعلیٰ",
    "tools": "ٹول سرورز",
    "apis": "APIs",
    "help": "مدد",
    "feedback": "رائے",
    "about": "تعارف"
  },
  "groups": {
    "general": "عمومی",
    "assistant": "AI اور معاون",
    "privacy": "رازداری اور حفاظت",
    "data": "ڈیٹا اور آلات",
    "support": "معاونت"
  },
  "routeRows": {
    "assistants": "معاونین",
    "schedules": "شیڈولز",
    "network": "نیٹ ورک"
  },
  "needsLook": "توجہ درکار",
  "searchLabel": "ترتیبات میں تلاش کریں",
  "resultsLabel": "ملتی جلتی ترتیبات",
  "noMatch": "اس نام کی کوئی ترتیب نہیں",
  "clearSearch": "تلاش صاف کریں",
  "reading": "آپ کی ترتیبات پڑھی جا رہی ہیں…",
  "tryAgain": "دوبارہ کوشش کریں",
  "upgradeNotice": "کلاؤڈ ماڈلز اب Tolvar میں نہیں ہیں۔ آپ کی کلیدیں اس آلے سے حذف کر دی گئیں۔ آپ کی پرانی چیٹس اب بھی یہیں ہیں۔",
  "review": "جائزہ",
  "reviewLabel": "جائزہ: {text}",
  "dismiss": "اگلی بار کھولنے تک ہٹائیں",
  "more": " اور {n} مزید۔",
  "notBuilt": "یہ حصہ ابھی نہیں بنا۔",
  "problems": {
    "blocked": "Tolvar آپ کا ڈیٹا نہیں کھول سکا۔",
    "readingStopped": "ایک دستاویز کا پڑھنا رک گیا۔",
    "readingStoppedNamed": "ایک دستاویز کا پڑھنا رک گیا: {name}۔",
    "didNotFinish": {
      "correctionReview": "ایک تصحیح کا جائزہ مکمل نہیں ہوا۔",
      "extractionRun": "ایک دستاویز کا پڑھنا مکمل نہیں ہوا۔",
      "forget": "بھلانے کا عمل مکمل نہیں ہوا۔",
      "export": "ایک ایکسپورٹ مکمل نہیں ہوا۔",
      "other": "ایک عمل مکمل نہیں ہوا۔"
    },
    "engine": "ماڈل انجن شروع نہیں ہوا۔",
    "engineMissing": "اس انسٹال میں Tolvar کا انجن موجود نہیں۔ ٹھیک کرنے کے لیے Tolvar دوبارہ انسٹال کریں۔",
    "custody": "آپ کے اسٹوریج کنٹرولز کی پوری تصدیق نہیں ہوئی۔"
  }
};
