// "Save as…" under an answer: the four file kinds, and the note of the
// outcome (with HTML offered when the PDF had to drop letters).
import { useState } from "preact/hooks";
import { answerFilesText as t } from "../strings/tables.js";
import { fill } from "../strings/language.js";
import { invoke } from "../ipc/client.js";
import { saveReply } from "../render/files/save.js";

const kinds = ["md", "txt", "html", "pdf"];

export function SaveAnswer({ text, disabled }) {
  const [open, setOpen] = useState(false);
  const [note, setNote] = useState(null);
  const save = async (format) => {
    setOpen(false);
    try {
      const inApp = typeof window !== "undefined" && !!window.webkit?.messageHandlers?.tolvar;
      const r = await saveReply(text, format, { invoke, inApp });
      if (!r.saved) return;
      setNote(r.lossy ? { text: fill(t.pdfLossy, { name: r.fileName }), offerHtml: true } : { text: fill(t.savedAs, { name: r.fileName }) });
    } catch {
      setNote({ text: t.saveFailed });
    }
  };
  return (
    <span class="save-answer" onKeyDown={(e) => e.key === "Escape" && open && (e.stopPropagation(), setOpen(false))}>
      <button type="button" class="btn btn-quiet btn-small" data-testid="save-answer" aria-expanded={open ? "true" : "false"}
        disabled={disabled} onClick={() => setOpen(!open)}>{t.saveAs}</button>
      {open ? (
        <span role="group" aria-label={t.saveMenu} class="save-answer-kinds">
          {kinds.map((k) => (
            <button type="button" class="btn btn-quiet btn-small" data-testid={`save-answer-${k}`} onClick={() => save(k)}>{t[k]}</button>
          ))}
        </span>
      ) : null}
      {note ? (
        <span role="status" class="muted small" data-testid="save-note">
          {note.text}
          {note.offerHtml ? <button type="button" class="btn btn-quiet btn-small" onClick={() => save("html")}>{t.saveHtml}</button> : null}
        </span>
      ) : null}
    </span>
  );
}
