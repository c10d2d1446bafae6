export default {
  saveAs: "另存为…",
  saveMenu: "将此回答保存为",
  md: "Markdown",
  txt: "纯文本",
  html: "HTML 文档",
  pdf: "PDF 文档",
  savedAs: "已保存为 {name}",
  saveFailed: "无法保存此文件。",
  pdfLossy: "已保存为 {name}。有些字符不在 PDF 的字体中，显示为“?”；请另存为 HTML 以保留它们。",
  saveHtml: "另存为 HTML",
};
