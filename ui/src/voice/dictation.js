// The dictation service, one per window: the speech status, one listening
// session at a time with its level, clock and partial words, the stop that
// answers the written-out text, and the notes and notices the mic button
// shows. Every attempt takes a generation number, so a late answer of an
// abandoned attempt changes nothing.
import { batch, signal } from "@preact/signals";
import { optional, voiceClient } from "../ipc/client.js";
import { perfStore } from "../settings/perf-store.js";
import { errorText } from "../ipc/errors.js";
import { voiceText } from "../strings/tables/voice.js";
import { NOTE_MS, asSpeechError, closePartial, emptyPartial, openPartial, partialPass } from "./speech-text.js";

const TIMED = new Set(["micThrownAway", "micAdded", "micAddedCapped", "micErrNothingHeard"]);
const PASSING = new Set(["nothing_heard", "no_microphone", "microphone_busy", "engine_failed", "unavailable", "already_listening", "not_listening"]);
const ABSENT = Symbol("absent");

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

export function createDictation(client, { timers = globalThis, perf = null } = {}) {
  const s = {
    phase: signal("idle"),
    level: signal(0),
    elapsedMs: signal(0),
    capped: signal(false),
    ended: signal(false),
    partialText: signal(""),
    partialFinal: signal(false),
    partial: signal(emptyPartial()),
    result: signal(null),
    timings: signal(null),
    detectedLanguage: signal(null),
    note: signal(null),
    notice: signal(null),
    status: signal(null),
    statusError: signal(null),
    unavailable: signal(false),
    // The app has no speech commands: nothing about speech is drawn.
    absent: signal(false),
    // Set by the live conversation while its turn finishes, so a turn is
    // not also counted as a dictation.
    liveTurn: false,
    // Whoever began the running session (a mic button), so that only it
    // cancels the session when it goes away.
    owner: null,
  };
  let generation = 0;
  let pending = null;
  let cancelling = null;
  // Every cancel still running, and every start a cancel overtook: a new
  // start waits for them all, so no late cancel ends the session it opens.
  const track = (work) => {
    const run = Promise.all([cancelling, work]).then(() => {
      if (cancelling === run) cancelling = null;
    });
    cancelling = run;
  };
  let noteTimer = null;
  let noticeTimer = null;
  let resultSeq = 0;
  // The start on its way: a stop waits for it, so the app never gets a
  // stop before the start it ends.
  let starting = null;

  const clearNoteTimer = () => {
    if (noteTimer !== null) timers.clearTimeout(noteTimer);
    noteTimer = null;
  };
  const setNote = (key) => {
    clearNoteTimer();
    s.note.value = key;
    if (TIMED.has(key)) {
      noteTimer = timers.setTimeout(() => {
        noteTimer = null;
        if (s.note.peek() === key) s.note.value = null;
      }, NOTE_MS);
    }
  };
  const markMicrophone = (value) => {
    const status = s.status.peek();
    if (status && status.microphone !== value) s.status.value = { ...status, microphone: value };
  };
  const resetSession = () => {
    s.level.value = 0;
    s.elapsedMs.value = 0;
    s.capped.value = false;
    s.ended.value = false;
    s.partialText.value = "";
    s.partialFinal.value = false;
  };

  s.setNotice = (error) => {
    if (noticeTimer !== null) timers.clearTimeout(noticeTimer);
    noticeTimer = null;
    if (!error) {
      s.notice.value = null;
      return;
    }
    const notice = asSpeechError(error, voiceText);
    s.notice.value = notice;
    if (notice.kind === "permission_denied") markMicrophone("refused");
    if (notice.kind === "nothing_heard") {
      noticeTimer = timers.setTimeout(() => {
        noticeTimer = null;
        if (s.notice.peek() === notice) s.notice.value = null;
      }, NOTE_MS);
    }
  };
  s.setNote = setNote;

  s.loadStatus = async () => {
    let record;
    try {
      record = await optional("speech_status", {}, ABSENT, (c, a) => client.call(c, a));
    } catch (error) {
      batch(() => {
        s.statusError.value = errorText(error);
        s.unavailable.value = error?.kind === "unavailable";
      });
      return null;
    }
    if (record === ABSENT) {
      s.absent.value = true;
      return null;
    }
    batch(() => {
      s.absent.value = false;
      s.status.value = record;
      s.statusError.value = null;
      s.unavailable.value = false;
    });
    if (!record?.installed) s.cancel(true);
    return record;
  };

  // A usable engine: the status names an installed one.
  s.hasEngine = () => !s.statusError.peek() && !!s.status.peek()?.installed;

  s.start = async () => {
    const phase = s.phase.peek();
    if (phase !== "idle") return phase === "listening";
    const notAsked = s.status.peek()?.microphone === "not_asked";
    const gen = ++generation;
    batch(() => {
      setNote(notAsked ? "micReason" : null);
      s.setNotice(null);
      resetSession();
      s.partial.value = openPartial(s.partial.peek());
      s.phase.value = notAsked ? "awaiting_permission" : "listening";
    });
    const channel = client.channel();
    channel.onmessage = (event) => {
      if (gen !== generation || !event || typeof event !== "object") return;
      const now = s.phase.peek();
      if (now !== "listening" && now !== "awaiting_permission") return;
      batch(() => {
        const level = Number(event.level);
        if (Number.isFinite(level)) s.level.value = Math.min(1, Math.max(0, level));
        if (Number.isFinite(Number(event.elapsedMs))) s.elapsedMs.value = Number(event.elapsedMs);
        if (event.capped === true) s.capped.value = true;
        const text = typeof event.partialText === "string" ? event.partialText.trim() : "";
        if (text) {
          s.partialText.value = text;
          s.partialFinal.value = event.partialFinal === true;
          s.partial.value = partialPass(s.partial.peek(), event.partialText, event.partialFinal === true);
        }
        if (event.ended === true) s.ended.value = true;
      });
    };
    while (cancelling) {
      await cancelling;
      if (gen !== generation) return false;
    }
    const call = client.call("speech_start", { onEvent: channel });
    const mine = call.then(() => {}, () => {});
    starting = mine;
    try {
      await call;
    } catch (error) {
      if (starting === mine) starting = null;
      if (gen !== generation) return false;
      if (error?.kind === "already_listening") {
        batch(() => {
          setNote(null);
          s.phase.value = "listening";
        });
        return true;
      }
      batch(() => {
        s.phase.value = "idle";
        resetSession();
        setNote(null);
        s.partial.value = closePartial(s.partial.peek());
        s.setNotice(error);
      });
      return false;
    }
    if (starting === mine) starting = null;
    if (gen !== generation) {
      track(client.call("speech_input_cancel", {}).catch(() => {}));
      return false;
    }
    batch(() => {
      markMicrophone("granted");
      setNote(null);
      s.phase.value = "listening";
    });
    return true;
  };

  s.stop = () => {
    const phase = s.phase.peek();
    if (phase === "transcribing") return pending ? pending.promise : Promise.resolve(null);
    if (phase !== "listening") return Promise.resolve(null);
    if (starting) return starting.then(() => Promise.resolve().then(() => s.stop()));
    const gen = generation;
    const mine = deferred();
    pending = mine;
    const settle = (value) => {
      if (pending === mine) pending = null;
      mine.resolve(value);
    };
    batch(() => {
      s.phase.value = "transcribing";
      s.level.value = 0;
      setNote("micWriting");
      s.partial.value = closePartial(s.partial.peek());
    });
    client.call("speech_stop", {}).then((answer) => {
      if (gen !== generation) return;
      const text = typeof answer?.text === "string" ? answer.text.trim() : "";
      const sttMs = Number.isFinite(Number(answer?.sttMs)) && answer?.sttMs !== null ? Number(answer.sttMs) : null;
      const status = s.status.peek();
      batch(() => {
        s.partialText.value = "";
        s.timings.value = { sttMs, sttEngine: answer?.sttEngine ?? null };
        s.detectedLanguage.value = typeof answer?.detectedLanguage === "string" ? answer.detectedLanguage : null;
        if (text && sttMs !== null && !s.liveTurn && perf) {
          perf.recordVoice(answer?.sttEngine || status?.activeEngine || status?.installed?.id || "whisper-base", sttMs, null, null);
        }
        if (text) s.result.value = { seq: ++resultSeq, text };
        s.phase.value = "idle";
        s.level.value = 0;
        s.capped.value = answer?.capped === true;
        setNote(text ? null : "micErrNothingHeard");
      });
      settle(text || null);
    }, (error) => {
      if (gen !== generation) return;
      batch(() => {
        s.partialText.value = "";
        s.phase.value = "idle";
        s.level.value = 0;
        if (error?.kind === "not_listening") setNote("micThrownAway");
        else {
          setNote(null);
          s.setNotice(error);
        }
      });
      settle(null);
    });
    return mine.promise;
  };

  s.cancel = (silent = false) => {
    if (s.phase.peek() === "idle") return;
    generation += 1;
    const was = pending;
    pending = null;
    was?.resolve(null);
    batch(() => {
      s.phase.value = "idle";
      resetSession();
      s.setNotice(null);
      s.partial.value = closePartial(s.partial.peek());
      setNote(silent ? null : "micThrownAway");
    });
    // A start still on its way is cancelled once it answers (the cancel sent
    // now may reach the app before that session is open): both are waited for.
    track(Promise.all([client.call("speech_input_cancel", {}).catch(() => {}), starting]));
  };

  // A language change or a mic button going away: passing notes and the
  // notices that only made sense at that moment go.
  s.tidy = () => {
    batch(() => {
      const note = s.note.peek();
      if (TIMED.has(note) || (note === "micWriting" && s.phase.peek() === "idle")) setNote(null);
      if (PASSING.has(s.notice.peek()?.kind)) s.setNotice(null);
    });
  };

  s.lastResultSeq = () => resultSeq;
  return s;
}

let shared = null;
export function dictation() {
  if (!shared) {
    shared = createDictation(voiceClient, {
      perf: { recordVoice: (...args) => perfStore().recordVoice(...args) },
    });
  }
  return shared;
}
