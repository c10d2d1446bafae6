// Settings words, Hindi.
export default {
  "on": "चालू",
  "off": "बंद",
  "title": "सेटिंग्स",
  "listLabel": "सेटिंग्स के खंड",
  "sections": {
    "general": "भाषा",
    "appearance": "रूप-रंग",
    "chat": "चैट",
    "shortcuts": "शॉर्टकट",
    "voice": "आवाज़",
    "personalize": "निजी बनाएँ",
    "performance": "प्रदर्शन",
    "models": "इंजन",
    "privacy": "निजता",
    "permissions": "अनुमतियाँ",
    "receipt": "निजता रसीद",
    "applock": "ऐप लॉक",
    "export": "बैकअप",
    "devices": "साझा करना",
    "cloud": "सर्वर",
    "recovery": "रीसेट",
    "developer": "डेवलपर",
    "advanced": "उन्नत",
    "tools": "टूल सर्वर",
    "apis": "API",
    "help": "मदद",
    "feedback": "प्रतिक्रिया",
    "about": "परिचय"
  },
  "groups": {
    "general": "सामान्य",
    "assistant": "AI और सहायक",
    "privacy": "निजता और सुरक्षा",
    "data": "डेटा और डिवाइस",
    "support": "सहायता"
  },
  "routeRows": {
    "assistants": "सहायक",
    "schedules": "शेड्यूल",
    "network": "नेटवर्क"
  },
  "needsLook": "ध्यान दें",
  "searchLabel": "सेटिंग्स खोजें",
  "resultsLabel": "मिलती सेटिंग्स",
  "noMatch": "इस नाम की कोई सेटिंग नहीं",
  "clearSearch": "खोज साफ़ करें",
  "reading": "आपकी सेटिंग्स पढ़ी जा रही हैं…",
  "tryAgain": "फिर कोशिश करें",
  "upgradeNotice": "क्लाउड मॉडल अब Tolvar में नहीं हैं। आपकी कुंजियाँ इस डिवाइस से हटा दी गईं। आपकी पुरानी चैट अब भी यहीं हैं।",
  "review": "देखें",
  "reviewLabel": "देखें: {text}",
  "dismiss": "अगली बार खोलने तक छिपाएँ",
  "more": " और {n} अन्य।",
  "notBuilt": "यह खंड अभी नहीं बना है।",
  "problems": {
    "blocked": "Tolvar आपका डेटा नहीं खोल सका।",
    "readingStopped": "एक दस्तावेज़ का पढ़ना रुक गया।",
    "readingStoppedNamed": "एक दस्तावेज़ का पढ़ना रुक गया: {name}।",
    "didNotFinish": {
      "correctionReview": "एक सुधार समीक्षा पूरी नहीं हुई।",
      "extractionRun": "एक दस्तावेज़ का पढ़ना पूरा नहीं हुआ।",
      "forget": "भुलाने का काम पूरा नहीं हुआ।",
      "export": "एक निर्यात पूरा नहीं हुआ।",
      "other": "एक काम पूरा नहीं हुआ।"
    },
    "engine": "मॉडल इंजन शुरू नहीं हुआ।",
    "engineMissing": "इस इंस्टॉल में Tolvar का इंजन नहीं है। ठीक करने के लिए Tolvar फिर से इंस्टॉल करें।",
    "custody": "आपके स्टोरेज नियंत्रण पूरी तरह जाँचे नहीं गए।"
  }
};
