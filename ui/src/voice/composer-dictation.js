// How the composer takes dictated words: it holds the field's text and
// selection when listening begins, shows the partial words at that caret,
// puts each finished result in exactly once, and gives the held text back
// when the dictation ends without one.
import { effect, untracked } from "@preact/signals";
import { insertAtCaret } from "./speech-text.js";

// port: text() (the field's text now), selection() ({start, end} or null),
// change(text, caret|null) (sets the field, schedules the context usage and,
// with a caret, focuses the field there). Only sessions begun by `owner` (the
// composer's mic button) touch the field; the live conversation's do not.
export function createComposerDictation(d, port, owner = null) {
  let held = null;
  let applied = d.lastResultSeq();
  let sending = false;

  const holdNow = () => {
    const text = port.text();
    const sel = port.selection();
    held = { text, start: sel?.start ?? text.length, end: sel?.end ?? text.length, partial: false };
  };
  const apply = (text) => {
    let r;
    if (held) r = insertAtCaret(held.text, text, held.start, held.end);
    else {
      const sel = port.selection();
      r = insertAtCaret(port.text(), text, sel?.start, sel?.end);
    }
    held = null;
    port.change(r.text, r.caret);
  };

  const stop = effect(() => {
    const phase = d.phase.value;
    const partial = d.partialText.value;
    const result = d.result.value;
    untracked(() => {
      if (owner && d.owner !== owner && !held) {
        if (result) applied = Math.max(applied, result.seq);
        return;
      }
      if ((phase === "listening" || phase === "awaiting_permission") && !held) holdNow();
      if (phase === "listening" && partial && held) {
        const shown = insertAtCaret(held.text, partial, held.start, held.end).text;
        held.partial = true;
        if (shown !== port.text()) port.change(shown, null);
      }
      if (phase !== "idle" || sending) return;
      if (result && result.seq > applied) {
        applied = result.seq;
        apply(result.text);
      } else if (held) {
        const back = held.partial ? held.text : null;
        held = null;
        if (back !== null) port.change(back, null);
      }
    });
  });

  const mine = () => !owner || d.owner === owner || !!held;
  return {
    dispose: stop,
    held: () => held,
    // The person typed in the field.
    typed: () => {
      if (!mine()) return;
      if (d.phase.peek() === "transcribing") {
        held = null;
        d.cancel(true);
        return;
      }
      d.setNote(null);
      d.setNotice(null);
      if (held && !held.partial) holdNow();
    },
    // The text the thread keeps as its draft; the dictation stops unheard.
    leaveThread: () => {
      const text = held ? held.text : null;
      const ours = mine();
      held = null;
      if (ours && d.phase.peek() !== "idle") d.cancel(true);
      return text;
    },
    // Before a send: a listening dictation is stopped and its words put in
    // first. Answers the text to send.
    beforeSend: async () => {
      if (!mine()) return port.text();
      const phase = d.phase.peek();
      if (phase === "listening" || (phase === "transcribing" && held?.partial)) {
        sending = true;
        const mine = held;
        let text = null;
        try {
          text = await d.stop();
        } finally {
          applied = Math.max(applied, d.lastResultSeq());
          sending = false;
        }
        held = null;
        if (text) {
          const base = mine ?? { text: port.text(), start: port.text().length, end: port.text().length };
          const r = insertAtCaret(base.text, text, base.start, base.end);
          port.change(r.text, null);
          d.setNote(d.capped.peek() ? "micAddedCapped" : "micAdded");
        } else if (mine?.partial) port.change(mine.text, null);
        return port.text();
      }
      if (phase === "transcribing") {
        held = null;
        d.cancel(true);
      } else d.setNotice(null);
      return port.text();
    },
  };
}

// The waveform's bar heights for a level.
export const WAVE_BASE = [6, 12, 18, 10, 20, 14, 8, 18, 12, 16, 8];
export function waveHeights(level) {
  const l = Math.min(1, Math.max(0, Number(level) || 0));
  return WAVE_BASE.map((b) => Math.max(4, Math.round(b * (0.45 + l * 0.75))));
}
