// The quick-ask window, Turkish.
export default {
  askTolvar: "Tolvar'a sor",
  ask: "Sor",
  stop: "Durdur",
  close: "Kapat",
  presets: ["Bugünkü hatırlatıcılarımı özetle", "Kısa bir takip notu taslağı yaz", "Sonrası için bir not hatırla"],
  noModel: "Henüz yüklü bir model yok. Sohbete başlamak için bir tane yükleyin.",
  runningLocally: "Bu cihazda çalışıyor",
  hint: "Göndermek için Enter · Kapatmak için Esc",
  openInTolvar: "Tolvar'da aç",
};
