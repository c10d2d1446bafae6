export default {
  saveAs: "Guardar como…",
  saveMenu: "Guardar esta respuesta como",
  md: "Markdown",
  txt: "Texto sin formato",
  html: "Documento HTML",
  pdf: "Documento PDF",
  savedAs: "Guardado como {name}",
  saveFailed: "No se pudo guardar este archivo.",
  pdfLossy: "Guardado como {name}. Algunas letras no están en las fuentes del PDF y aparecen como \"?\"; guárdalo como HTML para conservarlas.",
  saveHtml: "Guardar como HTML",
};
