// Saving an answer in one of the four file kinds; the outcome is a note
// (with HTML offered when the PDF had to drop letters), or null when the
// person cancelled the dialog.
import { answerFilesText as t } from "../strings/tables/answer-files.js";
import { fill } from "../strings/language.js";
import { invoke } from "../ipc/client.js";
import { saveReply } from "../render/files/save.js";

export async function saveAnswer(text, format) {
  try {
    const inApp = typeof window !== "undefined" && !!window.webkit?.messageHandlers?.tolvar;
    const r = await saveReply(text, format, { invoke, inApp });
    if (!r.saved) return null;
    return r.lossy ? { text: fill(t.pdfLossy, { name: r.fileName }), offerHtml: true } : { text: fill(t.savedAs, { name: r.fileName }) };
  } catch {
    return { text: t.saveFailed };
  }
}
