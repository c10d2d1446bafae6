export default {
  saveAs: "形式を選んで保存…",
  saveMenu: "この回答の保存形式",
  md: "Markdown",
  txt: "テキスト",
  html: "HTML 文書",
  pdf: "PDF 文書",
  savedAs: "{name} として保存しました",
  saveFailed: "このファイルを保存できませんでした。",
  pdfLossy: "{name} として保存しました。一部の文字は PDF のフォントになく「?」と表示されます。残すには HTML で保存してください。",
  saveHtml: "HTML で保存",
};
