// The crash note of a run that ended badly: offered once on the next start,
// previewed exactly as it would be sent, and sent, mailed, copied or
// dismissed only on the person's press. A preview follows the typing 250 ms
// behind; send, mail and copy first make the preview match the note.
import { signal, batch } from "@preact/signals";

export const NOTE_CHARS = 5000;
export const NOTE_BYTES = 6000;
const encoder = new TextEncoder();

// The longest start of the text within both limits.
export function cutNote(text) {
  let out = "";
  let chars = 0;
  let bytes = 0;
  for (const ch of String(text ?? "")) {
    const size = encoder.encode(ch).length;
    if (chars + 1 > NOTE_CHARS || bytes + size > NOTE_BYTES) break;
    out += ch;
    chars += 1;
    bytes += size;
  }
  return out;
}

// What a report carries, in the order the facts dialog lists it, each with
// the labels of the report lines that hold it ("log" only when lines were kept).
export const REPORT_FACTS = [
  ["version", ["Version:", "Build:"]], ["platform", ["Platform:"]], ["device", ["Device:"]], ["codes", ["Codes:"]],
  ["log", ["Log:"]], ["exit", ["Exit reason:"]], ["model", ["Model:"]], ["grouping", ["Fingerprint:"]],
  ["note", ["What happened (optional):"]],
];

export const noteIsFull = (note) => [...note].length >= NOTE_CHARS || encoder.encode(note).length >= NOTE_BYTES - 3;

// `pause` resolves when the note may take the focus (the person is not typing).
export function createCrashNote({ call, setTimer, clearTimer, wait = (ms) => new Promise((r) => setTimeout(r, ms)), copy, pause = async () => {} }) {
  const s = {
    state: signal(null), open: signal(false), note: signal(""), preview: signal(""), ready: signal(false), busy: signal(false),
    refused: signal(false), mailFailed: signal(false), copied: signal(false), facts: signal(false),
  };
  let timer = null;
  let inFlight = null;
  let previewedNote = null;
  let seq = 0;

  s.previewNow = (note, reset) => {
    const mine = ++seq;
    if (reset || !s.ready.peek()) s.ready.value = false;
    inFlight = (async () => {
      try {
        const text = await call("crash_note_preview", { note });
        if (mine === seq && typeof text === "string" && text !== "") {
          batch(() => {
            s.preview.value = text;
            s.ready.value = true;
          });
          previewedNote = note;
        }
      } catch {
        if (mine === seq && !s.preview.peek()) s.ready.value = false;
      }
    })();
    return inFlight;
  };

  s.load = async () => {
    for (let attempt = 1; attempt <= 4; attempt += 1) {
      try {
        const state = await call("crash_note_state", {});
        if (!state) return;
        if (state.trigger !== "recovery") await pause();
        batch(() => {
          s.state.value = state;
          s.open.value = state.trigger !== "recovery";
        });
        s.previewNow("", true);
        return;
      } catch {
        if (attempt < 4) await wait(50 * attempt);
      }
    }
  };

  s.openFacts = () => { s.facts.value = true; };
  s.closeFacts = () => { s.facts.value = false; };

  s.reopen = () => (s.state.peek() ? (s.open.value = true) : s.load());

  s.type = (text) => {
    const note = cutNote(text);
    s.note.value = note;
    if (timer !== null) clearTimer(timer);
    timer = setTimer(() => {
      timer = null;
      s.previewNow(s.note.peek(), false);
    }, 250);
    return note;
  };

  async function flush() {
    if (timer !== null || s.note.peek() !== previewedNote) {
      if (timer !== null) clearTimer(timer);
      timer = null;
      await s.previewNow(s.note.peek(), !s.ready.peek());
    } else if (inFlight) await inFlight;
  }

  s.send = async () => {
    if (s.busy.peek() || !s.ready.peek()) return;
    s.busy.value = true;
    try {
      await flush();
      if (!s.ready.peek()) return;
      const reply = await call("crash_note_send", { note: s.note.peek(), text: s.preview.peek() });
      if (reply?.changed) {
        batch(() => {
          s.preview.value = reply.changed;
          s.refused.value = false;
        });
      } else if (reply?.sent) s.reset();
      else s.refused.value = !!reply?.nothingLeft;
    } catch {
      s.refused.value = true;
    } finally {
      s.busy.value = false;
    }
  };

  s.mail = async () => {
    if (s.busy.peek() || !s.ready.peek()) return;
    batch(() => {
      s.busy.value = true;
      s.copied.value = false;
    });
    try {
      await flush();
      if (!s.ready.peek()) return;
      const reply = await call("crash_note_mail", { note: s.note.peek(), text: s.preview.peek() });
      if (reply?.changed) s.preview.value = reply.changed;
      else if (reply?.opened === false) s.mailFailed.value = true;
    } catch {
      s.mailFailed.value = true;
    } finally {
      s.busy.value = false;
    }
  };

  s.copy = async () => {
    if (!s.ready.peek()) return;
    await flush();
    if (!s.ready.peek()) return;
    try {
      s.copied.value = (await copy(s.preview.peek())) !== false;
    } catch {
      s.copied.value = false;
    }
  };

  s.dontSend = async () => {
    if (s.busy.peek()) return;
    s.busy.value = true;
    try {
      await call("crash_note_dont_send", {});
      s.reset();
    } catch {
      // The dialog stays as it is.
    } finally {
      s.busy.value = false;
    }
  };

  s.reset = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
    inFlight = null;
    previewedNote = null;
    seq += 1;
    batch(() => {
      s.state.value = null;
      s.open.value = false;
      s.note.value = "";
      s.preview.value = "";
      for (const flag of ["ready", "busy", "refused", "mailFailed", "copied", "facts"]) s[flag].value = false;
    });
  };

  return s;
}
