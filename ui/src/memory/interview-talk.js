// Talk mode of the interview: each question read aloud, the spoken answer
// listened for, written down on the device and handed to the interview, and
// the next question asked without a key press. One controller per app run.
// Its one rule: a turn counter, raised by every new turn, pause, stop or
// switch to typing, so only the newest turn acts on what the voice, the
// microphone and the interview answer.
import { batch, effect, signal, untracked } from "@preact/signals";
import { fill } from "../strings/language.js";
import { chooseVoice, detectLanguage, languageName } from "../voice/speech-rules.js";

export const SILENCE_MS = 1500;
export const LISTEN_CAP_MS = 60000;
export const BARGE_IN_AMPLITUDE = 0.04;
export const BARGE_IN_MS = 300;
export const ANSWERS_CLAMP_CHARS = 240;

// The listener's levels run 0–1 over 60 dB; the monitor's RMS and the
// thresholds are amplitudes, so both are compared on that scale.
export const amplitude = (level) => (!(Number(level) > 0) ? 0 : 10 ** ((Math.min(1, Number(level)) * 60 - 60) / 20));
export const SPEECH_AMPLITUDE = amplitude(0.3);

const SKIP = new Set(["skip", "next", "skip it", "skip this", "next question"]);
const PAUSE = new Set(["pause", "stop", "stop please", "pause please"]);

// "skip", "pause" or null for an ordinary answer.
export function spokenCommand(text) {
  const said = String(text ?? "").toLowerCase().replace(/[\p{P}\p{S}]/gu, "").replace(/\s+/g, " ").trim();
  if (SKIP.has(said)) return "skip";
  if (PAUSE.has(said)) return "pause";
  return null;
}

// Whether speech to text can be offered: `none` hides talk mode, `setup`
// offers it with the way to the Models screen, `ready` lets it run.
export function talkReadiness(d) {
  if (d.absent.value || d.unavailable.value) return "none";
  const status = d.status.value;
  if (!status || status.available === false) return "none";
  return status.installed ? "ready" : "setup";
}

// The answers as "What you said" shows them: each one cut short while they
// run over the limit together, until the person asks for all of them.
export function shownAnswers(answers, showAll) {
  const total = answers.reduce((n, a) => n + [...a].length, 0);
  return { clamped: !showAll && total > ANSWERS_CLAMP_CHARS, answers };
}

// One notice or error as the person reads it; a language by its English name.
export function talkItemText(item, t, device) {
  if (!item) return null;
  switch (item.key) {
    case "given": return item.arg;
    case "refusal": return item.arg || t.mic_blocked;
    case "no_voice": return fill(t.no_voice, { language: languageName(item.arg, "en"), device });
    case "write_down_failed": return fill(t.write_down_failed, { reason: item.arg });
    default: return t[item.key] ?? null;
  }
}

// ports: dictation (the window's speech service), synth (speech synthesis),
// interview (what the interview offers, see interview-store's `talk`),
// settings() → the settings record, docLanguage(), monitor() → Promise of
// {onLevel(fn(level, ms)), close()} or null, phone() → bool, doc (the
// document, for its visibility), noticeText(notice) → the listener's words.
export function createTalk(ports) {
  const { dictation: d, synth, interview: iv } = ports;
  const s = {
    phase: signal("off"),
    answers: signal([]),
    answersFor: signal(null),
    notice: signal(null),
    error: signal(null),
    listenLong: signal(false),
    textOnly: signal(false),
  };
  let turnId = 0;
  let monitor = null;
  let wake = null;
  let longNext = false;
  let onVisibility = null;
  let noVoiceFor = null;

  const settings = () => ports.settings?.() ?? {};
  const closeMic = () => {
    if (d.phase.peek() !== "idle") d.cancel(true);
  };
  const closeMonitor = () => {
    monitor?.close();
    monitor = null;
  };

  // Ends whatever the running turn is doing.
  const cancel = () => {
    turnId += 1;
    if (s.phase.peek() === "transcribing") iv.cancelRead();
    synth.cancel();
    closeMic();
    closeMonitor();
    wake?.();
    wake = null;
  };

  const fallbackLanguage = () => settings().spokenLanguage || ports.docLanguage?.() || "en";

  // The microphone opened for this turn; a failure ends talk mode.
  const openMic = async (me) => {
    d.owner = s;
    const ok = await d.start();
    if (me !== turnId) return false;
    if (ok) return true;
    const notice = d.notice.peek();
    d.setNotice(null);
    batch(() => {
      s.phase.value = "off";
      s.error.value = notice?.kind === "permission_denied" ? { key: "refusal", arg: ports.noticeText(notice) } : { key: "mic_blocked" };
    });
    return false;
  };

  // Talking over the question for a third of a second stops the reading.
  const bargeIn = () => {
    let loudSince = null;
    return (level, at) => {
      if (amplitude(level) > BARGE_IN_AMPLITUDE) {
        if (loudSince === null) loudSince = at;
        if (at - loudSince >= BARGE_IN_MS) synth.cancel();
      } else loudSince = null;
    };
  };

  const speak = (q, voice) => synth.speak(q.text, voice.name, Number(settings().voiceRate) > 0 ? Number(settings().voiceRate) : 1, voice.lang || q.lang);

  // Waits on the open microphone: "end" after the silence that follows
  // speech, "capped" at the limit with speech, "nothing" without any,
  // "cancelled" when the turn ended meanwhile.
  const hear = (me) => new Promise((resolve) => {
    let start = null;
    let speechAt = null;
    let quietSince = null;
    let done = false;
    let stop = null;
    const finish = (how) => {
      if (done) return;
      done = true;
      wake = null;
      Promise.resolve().then(() => stop?.());
      resolve(how);
    };
    wake = () => finish("cancelled");
    stop = effect(() => {
      const level = d.level.value;
      const at = d.elapsedMs.value;
      const capped = d.capped.value;
      const ended = d.ended.value;
      const phase = d.phase.value;
      untracked(() => {
        if (done) return;
        if (me !== turnId) return finish("cancelled");
        if (phase !== "listening") return finish(speechAt === null ? "nothing" : "end");
        if (start === null) start = at;
        if (amplitude(level) > SPEECH_AMPLITUDE) {
          speechAt = at;
          quietSince = null;
        } else if (speechAt !== null) {
          if (quietSince === null) quietSince = at;
          if (at - quietSince >= SILENCE_MS) return finish("end");
        }
        if (capped || at - start >= LISTEN_CAP_MS) return finish(speechAt === null ? "nothing" : "capped");
        if (ended) finish(speechAt === null ? "nothing" : "end");
      });
    });
  });

  const pauseWith = (error) => {
    cancel();
    batch(() => {
      s.error.value = error;
      s.phase.value = "paused";
    });
  };

  const nextNotice = (carried = null) => {
    const text = iv.nothingKept();
    return text ? { key: "given", arg: text } : carried;
  };

  async function turn({ speak: speakIt = false, keep = false, notice = null } = {}) {
    cancel();
    const me = turnId;
    const live = () => me === turnId;
    s.notice.value = notice;
    const text = iv.question();
    if (!text) {
      s.phase.value = "off";
      return;
    }
    const serial = iv.serial();
    batch(() => {
      s.error.value = null;
      s.phase.value = "starting";
    });
    let voice = null;
    const q = { text, lang: detectLanguage(text, fallbackLanguage()) };
    if (speakIt && settings().voiceReadAloud !== false) {
      let voices = [];
      if (synth.available()) {
        try {
          voices = await synth.voices();
        } catch {
          voices = [];
        }
      }
      if (!live()) return;
      voice = chooseVoice(voices, q.lang, settings());
      // Said once per language: later questions keep their own notices.
      if (!voice && noVoiceFor !== q.lang) {
        noVoiceFor = q.lang;
        batch(() => {
          s.textOnly.value = true;
          s.notice.value = { key: "no_voice", arg: q.lang };
        });
      }
    }
    const given = s.notice.peek();

    // With the level monitor the question is read before the microphone
    // opens; without it the microphone's own levels watch while it is read.
    let spoken = false;
    if (voice && ports.monitor) {
      let m = null;
      try {
        m = await ports.monitor();
      } catch {
        m = null;
      }
      if (!live()) return m?.close();
      if (m) {
        monitor = m;
        m.onLevel(bargeIn());
        s.phase.value = "speaking";
        await speak(q, voice);
        closeMonitor();
        if (!live()) return;
        spoken = true;
      }
    }
    if (!(await openMic(me))) return;
    if (voice && !spoken) {
      s.phase.value = "speaking";
      const watch = bargeIn();
      const stop = effect(() => {
        const level = d.level.value;
        const at = d.elapsedMs.value;
        untracked(() => watch(level, at));
      });
      await speak(q, voice);
      stop();
      if (!live()) return;
    }

    if (s.notice.peek() !== given) s.notice.value = null;
    batch(() => {
      s.phase.value = "listening";
      s.listenLong.value = longNext;
      if (!keep) {
        s.answers.value = [];
        s.answersFor.value = text;
      }
    });
    longNext = false;
    let heardNothing = 0;
    let how;
    for (;;) {
      how = await hear(me);
      if (!live()) return;
      if (how !== "nothing") break;
      heardNothing += 1;
      s.notice.value = { key: "nothing_heard" };
      // The first time with a fresh microphone; after that it keeps listening.
      if (heardNothing === 1 || d.phase.peek() !== "listening") {
        closeMic();
        if (!(await openMic(me))) return;
        s.phase.value = "listening";
      }
    }

    s.phase.value = "transcribing";
    const written = await d.stop();
    if (!live()) return;
    if (written === null && d.notice.peek()) {
      const reason = ports.noticeText(d.notice.peek());
      d.setNotice(null);
      return pauseWith({ key: "write_down_failed", arg: reason });
    }
    if (!written) return turn({ keep: true, notice: { key: "nothing_heard" } });
    // The cap's word stays into the next question's turn.
    const capped = how === "capped" ? { key: "cap" } : null;
    if (capped) s.notice.value = capped;

    const command = spokenCommand(written);
    if (command === "skip") return skipQuestion();
    if (command === "pause") return s.pause();
    const got = await iv.give(written);
    if (!live()) return;
    if (got?.error) return pauseWith({ key: "given", arg: got.error });
    s.answers.value = [...s.answers.peek(), written];
    if (iv.question() !== text || iv.serial() !== serial) {
      if (!iv.question()) {
        s.phase.value = "off";
        return;
      }
      return turn({ speak: true, notice: nextNotice(capped) });
    }
    if (iv.settled()) {
      await iv.advance();
      if (!live()) return;
      return iv.question() ? turn({ speak: true, notice: nextNotice(capped) }) : void (s.phase.value = "off");
    }
    // Cards wait for the person; an answer that was not taken is heard again.
    if (iv.cardsShown()) s.phase.value = "reviewing";
    else return turn({ keep: true, notice: s.notice.peek() });
  }

  async function skipQuestion() {
    const cardsWere = iv.cardsShown();
    cancel();
    await iv.skipQuestion();
    if (!iv.question()) {
      s.phase.value = "off";
      return;
    }
    return turn({ speak: true, notice: { key: cardsWere ? "skipped_cards" : "skipped" } });
  }

  s.start = () => {
    if (ports.phone?.() && ports.doc && !onVisibility) {
      onVisibility = () => {
        if (ports.doc.hidden && s.phase.peek() !== "off") {
          s.pause();
          s.notice.value = { key: "background" };
        }
      };
      ports.doc.addEventListener("visibilitychange", onVisibility);
    }
    longNext = true;
    noVoiceFor = null;
    batch(() => {
      s.notice.value = null;
      s.error.value = null;
      s.answers.value = [];
      s.textOnly.value = false;
      s.phase.value = "starting";
    });
    return turn({ speak: true });
  };

  s.stop = () => {
    cancel();
    if (onVisibility) ports.doc.removeEventListener("visibilitychange", onVisibility);
    onVisibility = null;
    batch(() => {
      s.notice.value = null;
      s.error.value = null;
      s.answers.value = [];
      s.answersFor.value = null;
      s.textOnly.value = false;
      s.listenLong.value = false;
      s.phase.value = "off";
    });
  };

  s.repeat = () => {
    const phase = s.phase.peek();
    if (phase === "off" || phase === "transcribing") return null;
    return turn({ speak: true, keep: true });
  };

  s.skip = () => {
    const phase = s.phase.peek();
    if (phase === "off" || phase === "transcribing") return null;
    return skipQuestion();
  };

  s.pause = () => {
    if (s.phase.peek() === "off") return;
    cancel();
    batch(() => {
      s.error.value = null;
      s.phase.value = "paused";
    });
  };

  s.resume = async () => {
    if (s.phase.peek() !== "paused") return;
    longNext = true;
    batch(() => {
      s.notice.value = null;
      s.error.value = null;
    });
    let advanced = false;
    if (iv.settled()) {
      const me = ++turnId;
      await iv.advance();
      if (me !== turnId) return;
      advanced = true;
    }
    return turn({ speak: true, keep: !advanced });
  };

  s.typeInstead = () => {
    cancel();
    s.phase.value = "off";
  };

  s.next = () => (s.phase.peek() === "reviewing" ? turn({ speak: true }) : null);
  s.running = () => s.phase.peek() !== "off";
  return s;
}
