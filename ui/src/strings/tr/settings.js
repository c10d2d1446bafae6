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
  },
  "privacy": {
    "lead": "Tolvar'ın verilerinizle ne yaptığı, sade sözlerle.",
    "onDevice": "Sohbetleriniz, anılarınız ve belgeleriniz {device} üzerinde saklanır.",
    "howTitle": "Tolvar gizliliğinizi nasıl korur",
    "points": [
      {
        "bold": "Hafızanız, sohbetleriniz ve belgeleriniz kendi cihazınızdaki bir veri klasöründe tutulur",
        "rest": ". Uygulamada analiz yoktur ve bize kullanım raporu göndermez. Tolvar sohbetlerinizi hiçbir yapay zekâ hizmetine göndermez. Sohbet metnini yalnızca eklediğiniz sunucular, siz izin verdikten sonra alır."
      },
      {
        "bold": "Tolvar temel özellikler için bağlanabilir",
        "rest": ", örneğin bir model indirmek için. Bunu yalnızca siz başlattığınızda yapar. Bir indirme dosyayı adıyla ister; sizinle ilgili hiçbir şey taşımaz."
      },
      {
        "bold": "Uygulama internete yalnızca siz istediğinizde ya da bir özellik gerektirdiğinde bağlanır",
        "rest": "."
      },
      {
        "bold": "Tolvar sözlerinizi internete göndermeden önce sorar.",
        "rest": " Varsayılan olarak, bir web sitesini daha önce kullanmadığı bir neden için ilk kez kullanmak istediğinde sorar ve size tam metni gösterir. Aşağıda her seferinde sorulmayı ya da hiç sorulmadan yalnızca kaydedilmeyi seçebilirsiniz."
      },
      {
        "bold": "Tolvar bu sözleri kendisi tutar, {device} sistemi değil.",
        "rest": " Kontrol etmek için Ağ sayfasını açın. Tolvar'ın yaptığı her bağlantıyı listeler."
      }
    ],
    "webSearch": "Web araması",
    "webSearchOff": "Kapalı. Hiçbir şey aranmaz.",
    "webSearchOn": "Açık. Her arama önce size sorar ve kelimeleri gösterir.",
    "service": "Arama hizmeti",
    "serviceHint": "Onayladığınızda web aramalarının gönderildiği yer.",
    "builtIn": "Yerleşik varsayılan",
    "custom": "Özel arama URL'si",
    "customHint": "Bir https:// adresi ya da yerel ağınızda kendi barındırdığınız SearXNG gibi bir http:// adresi kullanın.",
    "urlError": "Geçerli bir https:// arama URL'si ya da yerel ağınızda bir http:// adresi girin.",
    "save": "Kaydet",
    "mask": "Web aramasından önce kişisel bilgileri gizle",
    "maskHint": "Web sorgusu göndermeden önce kişisel adları, telefon numaralarını ve özel hafızayı çıkar",
    "unmaskedTitle": "Web aramalarında kişisel veri gönderilsin mi?",
    "unmaskedBody": "Kişisel bilgiler yazıldığı gibi gönderilecek.",
    "cancel": "İptal",
    "turnOn": "Aç",
    "crashOffer": "Çökmeden sonra rapor göndermeyi öner",
    "crashOfferOn": "Açık. Tolvar bir çökmeden, yanıt vermeyen bir uygulamadan, bir kurtarma ekranından ya da bitmeyen bir açılıştan sonra bir kez sorar ve bir şey gönderilmeden önce her kelimeyi gösterir.",
    "crashOfferOff": "Kapalı. Tolvar hiç sormaz ve hiçbir şey cihazdan çıkmaz."
  },
  "general": {
    "basics": "Temel",
    "model": "Model",
    "language": "Dil",
    "system": "Sistem varsayılanı ({name})",
    "languageHint": "Ekrandaki kelimeler. Sohbetleriniz ve anılarınız değişmez.",
    "drafts": "İngilizce dışındaki diller, anadili konuşan birinin incelemesini bekleyen taslaklardır.",
    "sendKey": "Mesajı şununla gönder",
    "sendKeyHint": "Diğer tuş yeni satır ekler.",
    "keepRunning": "Sistem tepsisinde çalışmaya devam et",
    "keepRunningHint": "Pencereyi kapatmak Tolvar'ı kapatmak yerine sistem tepsisine gizler. Oradan yeniden açın.",
    "idleUnload": "Boşta kaldıktan sonra modeli kaldır",
    "idleUnloadHint": "Model bellekten çıkmadan önce ne kadar kullanılmayacağı. Asla modeli yüklü tutar.",
    "never": "Asla",
    "oneHour": "1 saat sonra",
    "hours": "{n} saat sonra",
    "minutes": "{n} dakika sonra"
  },
  "appearance": {
    "lead": "Değişiklikler hemen görünür ve bir dahaki sefere saklanır.",
    "theme": "Tema",
    "themeHint": "Sistem, {device} açık veya koyu ayarını izler.",
    "system": "Sistem",
    "light": "Açık",
    "dark": "Koyu",
    "colour": "Vurgu renkleri",
    "colourHint": "Vurgu ve yüzeyler. Tema yine açık, koyu veya cihazı belirler.",
    "defaultColour": "Varsayılan",
    "ocean": "Okyanus",
    "forest": "Orman",
    "ember": "Kor"
  },
  "chatSection": {
    "lead": "Yazı, okuma yoğunluğu ve yanıt animasyonu.",
    "textSize": "Metin boyutu",
    "textSizeHint": "{size} px. {min} ile {max} arasında.",
    "pixels": "{size} piksel",
    "followUps": "Takip önerilerini göster",
    "followUpsHint": "Bir yanıttan sonra bu cihazda üretilen en fazla üç kısa soru. Yavaş yanıt veren modeller öneri almaz."
  },
};
