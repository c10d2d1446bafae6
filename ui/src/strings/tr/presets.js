export default {
  "title": "Yanıt ön ayarı",
  "none": "Ön ayar: Yok",
  "chip": "Ön ayar: {name}",
  "choose": "Yanıt ön ayarı {name}",
  "edit": "{name} ön ayarını düzenle",
  "newPreset": "Yeni ön ayar…",
  "name": "Ön ayar adı",
  "instruction": "Talimat",
  "hint": "Sonraki yanıt için ek talimat. Bu cihazda kaydedilir.",
  "save": "Ön ayarı kaydet",
  "delete": "Ön ayarı sil",
  "refused": "Bir ön ayarın adı ve talimatı olmalı."
};
