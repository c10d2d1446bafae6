// The command palette, the shortcuts sheet and the help sheet, Turkish.
export default {
  palette: "Komut paleti",
  typeCommand: "Bir komut yazın",
  close: "Kapat",
  noMatch: "Eşleşen komut yok.",
  footer: "Komut paleti · Uygulama içinde yerel arama",
  escToClose: "Kapatmak için Esc",
  shortcutsTitle: "Klavye kısayolları",
  or: " veya ",
  help: "Yardım",
  version: "Sürüm",
  notAvailable: "Mevcut değil",
  whatsNew: "Yenilikler",
  commands: {
    "new-chat": [
      "Yeni sohbet",
      "Boş bir konuşma başlat",
    ],
    "go-today": [
      "Bugün'e git",
      "Bugün sizi bekleyenler",
    ],
    "go-chat": [
      "Sohbet'e git",
      "Konuşmalar",
    ],
    "go-models": [
      "Modeller'e git",
      "Kitaplık ve indirmeler",
    ],
    "go-network": [
      "Ağ'a git",
      "Bu cihazdan neler çıktı ve Tolvar ne zaman soruyor",
    ],
    "go-assistants": [
      "Asistanlar'a git",
      "Talimatlar ve varsayılanlar",
    ],
    "go-memory": [
      "Hafıza'ya git",
      "Tolvar'ın hatırladıkları",
    ],
    "go-settings": [
      "Ayarlar'a git",
      "Görünüm, kısayollar, gizlilik",
    ],
    export: [
      "Hafızanı dışa aktar",
      "Tolvar'ın hatırladığı her şeyi bir klasöre kaydet",
      "yedekleme yedek",
    ],
    recovery: [
      "Kurtarma ve başlangıç denetimi",
      "Tolvar'ın başlarken bulduğu",
    ],
    webhooks: [
      "Web kancaları",
      "Burada bir şey olduğunda başka bir programa haber verin",
      "webhook",
    ],
    "tool-servers": [
      "Araç sunucuları",
      "Eklediğiniz sunuculardan, sohbetin kullanabileceği araçlar",
      "MCP",
    ],
    "theme-system": [
      "Tema: sistemi izle",
      "Görünüm",
    ],
    "theme-light": [
      "Tema: açık",
      "Görünüm",
    ],
    "theme-dark": [
      "Tema: koyu",
      "Görünüm",
    ],
    shortcuts: [
      "Klavye kısayolları",
      "Tüm kısayollar",
    ],
    help: [
      "Yardım ve yenilikler",
      "Nasıl yapılır, sürüm ve son değişiklikler",
    ],
    about: [
      "Tolvar hakkında",
      "Sürüm, lisanslar ve bu sürümün yapmadıkları",
      "MCP araç sunucuları",
    ],
    feedback: [
      "Geri bildirim gönder",
      "Neyin ters gittiğini veya neyi değiştireceğinizi söyleyin",
    ],
  },
  bindings: {
    "New chat": "Yeni sohbet",
    "Command palette": "Komut paleti",
    "Keyboard shortcuts": "Klavye kısayolları",
    Settings: "Ayarlar",
    Chat: "Sohbet",
    Models: "Modeller",
    Assistants: "Asistanlar",
    Memory: "Hafıza",
    "Read the newest answer aloud": "En yeni yanıtı sesli oku",
    "Stop generating": "Üretmeyi durdur",
    "Edit your last message": "Son mesajını düzenle",
    "Quit Tolvar": "Tolvar'dan çık",
  },
  howtos: [
    {
      id: "get-model",
      title: "Bir model edinin",
      steps: "Modeller'i açın, önerilen modeli seçin ve indirin. Tolvar indirme başlamadan önce sorar.",
    },
    {
      id: "answer-asks",
      title: "Tolvar'ın sorularını yanıtlayın",
      steps: "Tolvar herhangi bir şey çevrimiçi olmadan önce sorar. Yanıtlarınız ve her bağlantı Ağ sayfasında listelenir.",
    },
    {
      id: "save-memory",
      title: "Bir anı kaydedin",
      steps: "Hafıza'yı açın, Hatırla'yı seçin, bir bilgi yazın, sonra karttaki Kaydet'e basın. Kaydet'e basana kadar hiçbir şey kaydedilmez.",
    },
    {
      id: "ask-sources",
      title: "Sorun ve kaynakları görün",
      steps: "Sohbet'te bir soru sorun. Anılarınızı kullanan bir yanıt altında onları adlandırır.",
    },
    {
      id: "palette",
      title: "Her komutu bulun",
      steps: "Komut paletini açmak için ⌘K (Ctrl+K) tuşlarına basın. ⌘/ (Ctrl+/) tüm kısayolları listeler.",
    },
  ],
};
