export default {
  saveAs: "Enregistrer sous…",
  saveMenu: "Enregistrer cette réponse en",
  md: "Markdown",
  txt: "Texte brut",
  html: "Document HTML",
  pdf: "Document PDF",
  savedAs: "Enregistré sous {name}",
  saveFailed: "Impossible d'enregistrer ce fichier.",
  pdfLossy: "Enregistré sous {name}. Certaines lettres manquent dans les polices du PDF et s'affichent « ? » ; enregistrez en HTML pour les garder.",
  saveHtml: "Enregistrer en HTML",
};
