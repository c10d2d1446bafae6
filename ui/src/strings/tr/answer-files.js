export default {
  saveAs: "Farklı kaydet…",
  saveMenu: "Bu yanıtı şu biçimde kaydet",
  md: "Markdown",
  txt: "Düz metin",
  html: "HTML belgesi",
  pdf: "PDF belgesi",
  savedAs: "{name} olarak kaydedildi",
  saveFailed: "Bu dosya kaydedilemedi.",
  pdfLossy: "{name} olarak kaydedildi. Bazı harfler PDF yazı tiplerinde yok ve \"?\" olarak görünüyor; korumak için HTML olarak kaydedin.",
  saveHtml: "HTML olarak kaydet",
};
