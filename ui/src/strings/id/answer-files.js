export default {
  saveAs: "Simpan sebagai…",
  saveMenu: "Simpan jawaban ini sebagai",
  md: "Markdown",
  txt: "Teks biasa",
  html: "Dokumen HTML",
  pdf: "Dokumen PDF",
  savedAs: "Disimpan sebagai {name}",
  saveFailed: "File ini tidak dapat disimpan.",
  pdfLossy: "Disimpan sebagai {name}. Beberapa huruf tidak ada di font PDF dan tampil sebagai \"?\"; simpan sebagai HTML untuk mempertahankannya.",
  saveHtml: "Simpan sebagai HTML",
};
