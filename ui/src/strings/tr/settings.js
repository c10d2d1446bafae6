// Settings words, Turkish.
export default {
  "on": "Açık",
  "off": "Kapalı",
  "title": "Ayarlar",
  "listLabel": "Ayar bölümleri",
  "sections": {
    "general": "Dil",
    "appearance": "Görünüm",
    "chat": "Sohbet",
    "shortcuts": "Kısayollar",
    "voice": "Ses",
    "personalize": "Kişiselleştir",
    "performance": "Performans",
    "models": "Motor",
    "privacy": "Gizlilik",
    "permissions": "İzinler",
    "receipt": "Gizlilik makbuzu",
    "applock": "Uygulama kilidi",
    "export": "Yedekleme",
    "devices": "Paylaşım",
    "cloud": "Sunucular",
    "recovery": "Sıfırla",
    "developer": "Geliştirici",
    "advanced": "Gelişmiş",
    "tools": "Araç sunucuları",
    "apis": "API'ler",
    "help": "Yardım",
    "feedback": "Geri bildirim",
    "about": "Hakkında"
  },
  "groups": {
    "general": "Genel",
    "assistant": "Yapay zekâ ve asistan",
    "privacy": "Gizlilik ve güvenlik",
    "data": "Veri ve cihazlar",
    "support": "Destek"
  },
  "routeRows": {
    "assistants": "Asistanlar",
    "schedules": "Zamanlamalar",
    "network": "Ağ"
  },
  "needsLook": "Bakılmalı",
  "searchLabel": "Ayarlarda ara",
  "resultsLabel": "Eşleşen ayarlar",
  "noMatch": "Bu adda bir ayar yok",
  "clearSearch": "Aramayı temizle",
  "reading": "Ayarlarınız okunuyor…",
  "tryAgain": "Tekrar dene",
  "upgradeNotice": "Bulut modelleri artık Tolvar'da yok. Anahtarlarınız bu cihazdan silindi. Eski sohbetleriniz hâlâ burada.",
  "review": "İncele",
  "reviewLabel": "İncele: {text}",
  "dismiss": "Bir sonraki açılışa kadar gizle",
  "more": " Ve {n} tane daha.",
  "notBuilt": "Bu bölüm henüz hazır değil.",
  "problems": {
    "blocked": "Tolvar verilerinizi açamadı.",
    "readingStopped": "Bir belgenin okunması durdu.",
    "readingStoppedNamed": "Bir belgenin okunması durdu: {name}.",
    "didNotFinish": {
      "correctionReview": "Bir düzeltme incelemesi bitmedi.",
      "extractionRun": "Bir belgenin okunması bitmedi.",
      "forget": "Bir unutma işlemi bitmedi.",
      "export": "Bir dışa aktarma bitmedi.",
      "other": "Bir işlem bitmedi."
    },
    "engine": "Model motoru başlamadı.",
    "engineMissing": "Bu kurulumda Tolvar'ın motoru eksik. Düzeltmek için Tolvar'ı yeniden kurun.",
    "custody": "Depolama denetimlerinizin hepsi doğrulanmadı."
  }
};
