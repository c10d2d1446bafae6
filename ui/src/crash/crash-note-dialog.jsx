// The crash note dialog: what the last run left, the exact report, and the
// person's choice. The report is shown as text, never as markup.
import { useEffect, useRef } from "preact/hooks";
import { crashText as t } from "../strings/tables/crash.js";
import { fill } from "../strings/language.js";
import { Button } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { inertBackground, trapTab, typingPause } from "../components/focus.js";
import { copyText } from "../components/clipboard.js";
import { call } from "../ipc/client.js";
import { createCrashNote, noteIsFull, NOTE_CHARS } from "./crash-note.js";
import { Character } from "../character/character.jsx";
import { characterStore } from "../character/character-store.js";

// The quiet after the last key before the note opens over a field in use.
const TYPING_QUIET_MS = 1500;

let shared = null;
export function crashNote() {
  if (!shared) {
    shared = createCrashNote({
      call, setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (h) => clearTimeout(h), copy: (text) => copyText(text),
      pause: () => typingPause(TYPING_QUIET_MS),
    });
  }
  return shared;
}

function CopyButton({ s }) {
  const copyByPress = useAfterKeys(() => s.copy());
  return (
    <>
      <Button small disabled={!s.ready.value} onClick={copyByPress} onMouseDown={keepTypingFocus} data-testid="crash-note-copy">{t.copy}</Button>
      {s.copied.value ? <p role="status">{t.copied}</p> : null}
    </>
  );
}

export function CrashNoteDialog() {
  const s = crashNote();
  const card = useRef(null);
  const state = s.state.value;
  const shown = !!state && s.open.value;
  useEffect(() => {
    if (!shown) return undefined;
    const before = document.activeElement;
    const release = inertBackground();
    requestAnimationFrame(() => card.current?.querySelector("[data-testid=crash-note-dont-send]")?.focus());
    return () => {
      release();
      if (before?.isConnected) before.focus?.();
    };
  }, [shown]);
  // The report carries the note: each way of sending it takes the note's last keys.
  const mailByPress = useAfterKeys(() => s.mail());
  const sendByPress = useAfterKeys(() => s.send());
  if (!shown) return null;
  const busy = s.busy.value;
  const ready = s.ready.value;
  const note = s.note.value;
  const keys = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      s.dontSend();
    } else trapTab(event, card.current);
  };
  return (
    <div class="modal-scrim" data-testid="crash-note-scrim" onPointerDown={(e) => { if (e.target === e.currentTarget) s.dontSend(); }}>
      <div ref={card} class="modal modal-card crash-note" role="alertdialog" aria-modal="true" aria-labelledby="crash-note-title"
        data-testid="crash-note-dialog" onKeyDown={keys}>
        <span class="crash-note-hero">
          <Character character={characterStore().character.value} styleMode="full" pose="paused" size={68}
            customPhotoUrl={characterStore().customPhotoUrl.value} displayName={characterStore().name()} testId="crash-note-bot" decorative />
          <span class="crash-note-bandage" aria-hidden="true" />
        </span>
        <h2 id="crash-note-title">{t.title}</h2>
        <p>{t.safe}</p>
        <p data-testid="crash-note-body">{fill(t.body, { version: state.version ?? "", platform: state.platform ?? "" })}</p>
        <p>{t.sendAReport}</p>
        <label for="crash-note-note">{t.noteLabel}</label> <span class="muted">{[...note].length} / {NOTE_CHARS}</span>
        <textarea id="crash-note-note" class="control" rows={2} maxLength={NOTE_CHARS} placeholder={t.placeholder} disabled={busy}
          value={note} data-testid="crash-note-note" onInput={(e) => { e.currentTarget.value = s.type(e.currentTarget.value); }} />
        {noteIsFull(note) ? <p class="muted">{t.full}</p> : null}
        {s.refused.value ? <p role="alert" class="error-line">{t.refused}</p> : null}
        <details data-testid="crash-note-details" key={state.version}>
          <summary>{t.included}</summary>
          <p class="muted">{fill(t.versionChip, { version: state.version ?? "" })} · {state.platform} · {t.zeroChip}</p>
          <h3>{t.wouldBeSent}</h3>
          <pre class="crash-preview" data-testid="crash-note-preview">{s.preview.value}</pre>
          <p class="muted">{t.mailLine}</p>
          {!s.mailFailed.value ? <CopyButton s={s} /> : null}
          <p class="muted">{t.nothingLeaves}</p>
        </details>
        {s.mailFailed.value ? <div role="status" data-testid="crash-note-no-mail"><p>{t.noMail}</p><CopyButton s={s} /></div> : null}
        <div class="modal-actions">
          <Button disabled={busy} onClick={s.dontSend} data-testid="crash-note-dont-send">{t.dontSend}</Button>
          <Button disabled={busy || !ready} onClick={mailByPress} onMouseDown={keepTypingFocus} data-testid="crash-note-mail">{t.mail}</Button>
          <Button kind="primary" disabled={busy || !ready} onClick={sendByPress} onMouseDown={keepTypingFocus} data-testid="crash-note-send">{t.send}</Button>
        </div>
      </div>
    </div>
  );
}
