// Saving an answer as a file: the menu and its notes.
export default {
  saveAs: "Save as…",
  saveMenu: "Save this answer as",
  md: "Markdown",
  txt: "Plain text",
  html: "HTML document",
  pdf: "PDF document",
  savedAs: "Saved as {name}",
  saveFailed: "Could not save this file.",
  pdfLossy: "Saved as {name}. Some letters are not in the PDF's fonts and show as \"?\"; save as HTML to keep them.",
  saveHtml: "Save as HTML",
};
