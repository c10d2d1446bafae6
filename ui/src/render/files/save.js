// Saving an answer as a file: built here, then written through the save
// dialog and the app's writing command; in a plain browser, downloaded.
import { fileName, markdownFile, plainTextFile, titleOf } from "./text-rules.js";
import { htmlFile } from "./html.js";
import { pdfFile } from "./pdf.js";
import { loadRich } from "../rich.js";

export const formats = {
  md: { type: "text/markdown;charset=utf-8", filter: "Markdown" },
  txt: { type: "text/plain;charset=utf-8", filter: "Plain text" },
  html: { type: "text/html;charset=utf-8", filter: "HTML document" },
  pdf: { type: "application/pdf", filter: "PDF document" },
};

// { name, bytes, lossy }: lossy when the PDF had to drop letters.
export function buildReplyFile(text, format, title = null) {
  const name = fileName(title ?? titleOf(text), format);
  if (format === "pdf") {
    const pdf = pdfFile(text, title);
    return { name, bytes: pdf.bytes, lossy: pdf.lossy };
  }
  const body = format === "md" ? markdownFile(text, title) : format === "txt" ? plainTextFile(text, title) : htmlFile(text, title);
  return { name, bytes: new TextEncoder().encode(body), lossy: false };
}

export async function saveReply(text, format, { title = null, invoke, inApp = true, doc = globalThis.document } = {}) {
  // A saved document has its code and formulas drawn, not plain.
  if (format === "html") await loadRich();
  const file = buildReplyFile(text, format, title);
  return deliverFile(file, { type: formats[format].type, filter: formats[format].filter, ext: format }, { invoke, inApp, doc });
}

// A built file to the person: through the save dialog and the app's writing
// command inside the app, as a download in a plain browser.
export async function deliverFile(file, { type, filter, ext }, { invoke, inApp = true, doc = globalThis.document } = {}) {
  if (!inApp) {
    const url = URL.createObjectURL(new Blob([file.bytes], { type }));
    const link = doc.createElement("a");
    link.href = url;
    link.download = file.name;
    link.rel = "noopener";
    link.click();
    URL.revokeObjectURL(url);
    return { saved: true, fileName: file.name, lossy: file.lossy };
  }
  const path = await invoke("plugin:dialog|save", {
    options: { defaultPath: file.name, filters: [{ name: filter, extensions: [ext] }] },
  });
  if (!path) return { saved: false, cancelled: true };
  const written = await invoke("doc_export_save", { destination: path, bytes: Array.from(file.bytes) });
  const where = typeof written === "string" ? written : path;
  return { saved: true, path: where, fileName: where.split("/").pop(), lossy: file.lossy };
}
