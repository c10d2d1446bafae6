// "Save as…" under an answer: the four file kinds, and the note of the
// outcome (with HTML offered when the PDF had to drop letters).
import { useEffect, useRef, useState } from "preact/hooks";
import { answerFilesText as t } from "../strings/tables.js";
import { fill } from "../strings/language.js";
import { invoke } from "../ipc/client.js";
import { saveReply } from "../render/files/save.js";

const kinds = ["md", "txt", "html", "pdf"];

export function SaveAnswer({ text, disabled }) {
  const [open, setOpen] = useState(false);
  const [note, setNote] = useState(null);
  const button = useRef(null);
  const group = useRef(null);
  useEffect(() => {
    if (open) group.current?.querySelector("button")?.focus();
  }, [open]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  // Arrows move through the kinds with wrap-around, Home and End jump.
  const onKey = (e) => {
    if (!open) return;
    if (e.key === "Escape") {
      e.stopPropagation();
      close();
      return;
    }
    const items = [...(group.current?.querySelectorAll("button") ?? [])];
    const at = items.indexOf(document.activeElement);
    const next = { ArrowDown: at + 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowLeft: at - 1, Home: 0, End: items.length - 1 }[e.key];
    if (next === undefined || !items.length) return;
    e.preventDefault();
    items[(next + items.length) % items.length].focus();
  };
  const save = async (format) => {
    close();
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
    <span class="save-answer" onKeyDown={onKey}>
      <button type="button" ref={button} class="btn btn-quiet btn-small" data-testid="save-answer" aria-expanded={open ? "true" : "false"}
        disabled={disabled} onClick={() => setOpen(!open)}>{t.saveAs}</button>
      {open ? (
        <span role="group" ref={group} aria-label={t.saveMenu} class="save-answer-kinds">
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
