export default {
  saveAs: "Speichern als…",
  saveMenu: "Diese Antwort speichern als",
  md: "Markdown",
  txt: "Nur Text",
  html: "HTML-Dokument",
  pdf: "PDF-Dokument",
  savedAs: "Gespeichert als {name}",
  saveFailed: "Diese Datei konnte nicht gespeichert werden.",
  pdfLossy: "Gespeichert als {name}. Manche Zeichen fehlen in den Schriften des PDF und erscheinen als \"?\"; speichere als HTML, um sie zu behalten.",
  saveHtml: "Als HTML speichern",
};
