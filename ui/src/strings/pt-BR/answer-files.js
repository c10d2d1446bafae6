export default {
  saveAs: "Salvar como…",
  saveMenu: "Salvar esta resposta como",
  md: "Markdown",
  txt: "Texto simples",
  html: "Documento HTML",
  pdf: "Documento PDF",
  savedAs: "Salvo como {name}",
  saveFailed: "Não foi possível salvar este arquivo.",
  pdfLossy: "Salvo como {name}. Algumas letras não estão nas fontes do PDF e aparecem como \"?\"; salve como HTML para mantê-las.",
  saveHtml: "Salvar como HTML",
};
