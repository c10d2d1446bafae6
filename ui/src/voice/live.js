// The live conversation: listen until a pause, send the words as a chat
// message, speak the answer sentence by sentence while it still streams,
// stop when the person talks over it, and listen again; a few spoken
// commands steer it. Every stop takes a new generation, so the callbacks of
// an abandoned turn change nothing.
import { batch, effect, signal, untracked } from "@preact/signals";
import { chooseVoice, createSplitter, detectLanguage, liveSpeakable } from "./speech-rules.js";

export const LISTEN_THRESHOLD = 0.3;
export const SILENCE_MS = 850;
export const UTTERANCE_CAP_MS = 60000;
export const INTERRUPT_LEVEL = 0.5;
export const INTERRUPT_MS = 300;
export const TONE_AFTER_MS = 2000;
export const LIVE_INSTRUCTION = "Reply in 1 to 3 short, natural spoken sentences. Avoid markdown tables, bullet lists, or code blocks unless asked.";

const COMMANDS = {
  stop: ["stop", "stop please", "stop talking", "be quiet", "quiet", "enough"],
  repeat: ["repeat", "repeat that", "say that again", "say again", "repeat please", "say it again"],
  slower: ["slower", "speak slower", "slow down", "talk slower", "a bit slower"],
  faster: ["faster", "speak faster", "speed up", "talk faster", "a bit faster"],
  "new-chat": ["new chat", "new conversation", "start a new chat", "start over", "new topic"],
};

export function voiceCommand(utterance) {
  const said = String(utterance ?? "").toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, "").replace(/\s+/g, " ").trim();
  for (const [command, phrases] of Object.entries(COMMANDS)) if (phrases.includes(said)) return command;
  return null;
}

export const clampRate = (rate) => Math.min(2, Math.max(0.5, Number(rate) > 0 ? Number(rate) : 1));

// A partial answer with its leading role labels gone; null while nothing
// has been shown yet and it may still be only a role label.
export function answerText(text, shownYet, final = false) {
  const raw = String(text ?? "");
  const head = raw.trim();
  if (!shownYet && !final && head.length <= 10 && /^(you|user|assistant|tolvar)/i.test(head)) return null;
  return raw.replace(/^\s*(?:(?:you|user|assistant|tolvar)\s*:\s*)+/i, "");
}

// ports: dictation, synth, bridge {ask(text, onPartial) → {text, error},
// stopReply(), newChat(), markLive(), uiLanguage()}, settings(),
// noticeText(notice), monitor() → Promise<{onLevel(fn), close()}|null>,
// tone(), turnDone(timings), timers, now().
export function createLive(ports) {
  const { dictation: d, synth, bridge } = ports;
  const timers = ports.timers ?? globalThis;
  const now = ports.now ?? (() => Date.now());
  const s = {
    phase: signal("off"),
    transcript: signal([]),
    muted: signal(false),
    notice: signal(null),
    error: signal(null),
    textOnly: signal(false),
    rate: signal(1),
    level: signal(0),
  };
  let generation = 0;
  let voices = [];
  let voice = null;
  let voiceFailed = false;
  let lastAnswer = "";
  let detected = null;
  let markedLive = false;
  let monitor = null;
  let wake = null;
  let heard = null;
  let running = null;

  const spokenLanguage = () => ports.settings()?.spokenLanguage || detected || bridge.uiLanguage();
  const closeMonitor = () => {
    monitor?.close();
    monitor = null;
  };
  const closeSource = () => {
    const phase = d.phase.peek();
    if (phase === "listening" || phase === "awaiting_permission") d.cancel(true);
  };

  s.stopAll = () => {
    generation += 1;
    synth.cancel();
    bridge.stopReply();
    closeSource();
    closeMonitor();
    s.level.value = 0;
    wake?.();
  };

  const loadVoice = async () => {
    try {
      voices = synth.available() ? await synth.voices() : [];
    } catch {
      voices = [];
    }
    const lang = ports.settings()?.spokenLanguage || bridge.uiLanguage();
    voice = chooseVoice(voices, lang, ports.settings() ?? {});
    if (!voice) {
      batch(() => {
        s.textOnly.value = true;
        s.notice.value = { key: "no_voice", arg: lang };
      });
    }
  };

  // One utterance: the words, "" for nothing heard, null when abandoned.
  const listenOnce = async (gen) => {
    d.owner = s;
    const ok = await d.start();
    if (gen !== generation) return null;
    if (!ok) {
      const notice = d.notice.peek();
      batch(() => {
        s.phase.value = "paused";
        s.error.value = notice ? { key: "refusal", arg: ports.noticeText(notice) } : { key: "mic_blocked" };
      });
      return null;
    }
    s.phase.value = "listening";
    const openedAt = now();
    const outcome = await new Promise((resolve) => {
      let start = null;
      let speechAt = null;
      let quietSince = null;
      let done = false;
      const finish = (how) => {
        if (done) return;
        done = true;
        wake = null;
        Promise.resolve().then(() => stop());
        resolve(how);
      };
      wake = () => finish("abandoned");
      const stop = effect(() => {
        const level = d.level.value;
        const at = d.elapsedMs.value;
        const ended = d.ended.value || d.capped.value;
        const phase = d.phase.value;
        untracked(() => {
          if (done) return;
          if (gen !== generation || phase !== "listening") return finish(gen !== generation ? "abandoned" : "lost");
          s.level.value = level;
          if (start === null) start = at;
          if (at - start >= UTTERANCE_CAP_MS || ended) return finish(speechAt === null ? "nothing" : "end");
          if (level > LISTEN_THRESHOLD) {
            speechAt = at;
            quietSince = null;
          } else if (speechAt !== null) {
            if (quietSince === null) quietSince = at;
            if (at - quietSince >= SILENCE_MS) finish("end");
          }
        });
      });
    });
    s.level.value = 0;
    if (outcome === "abandoned" || gen !== generation) return null;
    if (outcome === "nothing" || outcome === "lost") {
      closeSource();
      return "";
    }
    s.phase.value = "thinking";
    const endedAt = now();
    d.liveTurn = true;
    let text = null;
    try {
      text = await d.stop();
    } finally {
      d.liveTurn = false;
    }
    if (gen !== generation) return null;
    if (!text && d.notice.peek()) {
      s.error.value = { key: "given", arg: ports.noticeText(d.notice.peek()) };
      return "";
    }
    detected = d.detectedLanguage.peek() || detected;
    const timings = d.timings.peek();
    heard = { endedAt, sttMs: timings?.sttMs ?? now() - endedAt, engine: timings?.sttEngine ?? "device-speech", readyAt: now(), openedAt };
    return text ?? "";
  };

  const speakPiece = async (gen, piece) => {
    const text = liveSpeakable(piece);
    if (!text || gen !== generation || voiceFailed || s.textOnly.peek()) return;
    const lang = detectLanguage(text, spokenLanguage());
    const chosen = chooseVoice(voices, lang, ports.settings() ?? {}) ?? (lang === spokenLanguage() ? voice : null);
    if (!chosen) return;
    s.phase.value = "speaking";
    const result = await synth.speak(text, chosen.name, s.rate.peek(), chosen.lang || lang);
    if (result === "failed" && gen === generation) {
      voiceFailed = true;
      voice = null;
      batch(() => {
        s.textOnly.value = true;
        s.notice.value = { key: "voice_failed" };
      });
    }
  };

  const setLastLine = (text) => {
    const lines = s.transcript.peek();
    const last = lines[lines.length - 1];
    if (last?.role === "tolvar") s.transcript.value = [...lines.slice(0, -1), { role: "tolvar", text }];
  };

  const armMonitor = async (gen) => {
    let m = null;
    try {
      m = await ports.monitor?.();
    } catch {
      m = null;
    }
    if (!m) return;
    if (gen !== generation) return m.close();
    monitor = m;
    let loudSince = null;
    m.onLevel((level, at) => {
      if (gen !== generation) return;
      if (level > INTERRUPT_LEVEL) {
        if (loudSince === null) loudSince = at;
        if (at - loudSince >= INTERRUPT_MS) {
          loudSince = null;
          s.stopAll();
          if (s.phase.peek() !== "off") loop();
        }
      } else loudSince = null;
    });
  };

  const turn = async (gen, utterance) => {
    s.transcript.value = [...s.transcript.peek(), { role: "you", text: utterance }, { role: "tolvar", text: "" }];
    s.phase.value = "thinking";
    armMonitor(gen);
    const tone = timers.setTimeout(() => {
      if (gen === generation && s.phase.peek() === "thinking") ports.tone?.();
    }, TONE_AFTER_MS);
    const queue = [];
    let closed = false;
    let notify = null;
    const push = (pieces) => {
      queue.push(...pieces);
      notify?.();
    };
    const speaking = (async () => {
      let reported = false;
      while (gen === generation) {
        if (!queue.length) {
          if (closed) break;
          await new Promise((r) => { notify = r; wake = r; });
          notify = null;
          continue;
        }
        const piece = queue.shift();
        if (!reported && heard) {
          reported = true;
          ports.turnDone?.({ engine: heard.engine, sttMs: heard.sttMs, firstSentenceMs: now() - heard.readyAt, totalTurnMs: now() - heard.endedAt });
        }
        await speakPiece(gen, piece);
      }
    })();
    const splitter = createSplitter();
    let shown = "";
    const take = (text, final = false) => {
      const clean = answerText(text, shown !== "", final);
      if (clean === null || gen !== generation) return;
      setLastLine(clean);
      if (clean.length > shown.length && clean.startsWith(shown)) push(splitter.push(clean.slice(shown.length)));
      shown = clean;
    };
    const answer = await bridge.ask(utterance, take);
    timers.clearTimeout(tone);
    if (gen === generation) {
      if (answer.error) {
        batch(() => {
          s.error.value = { key: "answer_failed", arg: answer.error };
          const lines = s.transcript.peek();
          const last = lines[lines.length - 1];
          if (last?.role === "tolvar" && !last.text) s.transcript.value = lines.slice(0, -1);
        });
      } else {
        take(answer.text, true);
        lastAnswer = shown;
        if (!markedLive) {
          markedLive = true;
          bridge.markLive();
        }
      }
      push(splitter.flush());
    }
    closed = true;
    notify?.();
    await speaking;
    closeMonitor();
  };

  const speakAgain = async (gen, text) => {
    const splitter = createSplitter();
    for (const piece of [...splitter.push(text), ...splitter.flush()]) {
      if (gen !== generation) return;
      await speakPiece(gen, piece);
    }
  };

  const runCommand = async (command) => {
    s.stopAll();
    const gen = generation;
    if (command === "repeat" && lastAnswer) await speakAgain(gen, lastAnswer);
    if (command === "slower") s.rate.value = Math.max(0.5, s.rate.peek() - 0.25);
    if (command === "faster") s.rate.value = Math.min(2, s.rate.peek() + 0.25);
    if (command === "new-chat") {
      bridge.newChat();
      batch(() => {
        s.transcript.value = [];
      });
      lastAnswer = "";
      detected = null;
      markedLive = false;
    }
    if (gen === generation && s.phase.peek() !== "off") loop();
  };

  const loop = () => {
    const gen = generation;
    running = (async () => {
      try {
        while (gen === generation) {
          if (s.muted.peek()) {
            closeSource();
            closeMonitor();
            s.phase.value = "paused";
            return;
          }
          const utterance = await listenOnce(gen);
          if (utterance === null || gen !== generation) return;
          if (!utterance.trim()) continue;
          const command = voiceCommand(utterance);
          if (command) {
            runCommand(command);
            return;
          }
          s.error.value = null;
          await turn(gen, utterance);
        }
      } catch (error) {
        if (gen !== generation) return;
        s.stopAll();
        batch(() => {
          s.phase.value = "paused";
          s.error.value = { key: "given", arg: String(error?.message ?? error) };
        });
      }
    })();
    return running;
  };

  s.start = async () => {
    s.stopAll();
    voiceFailed = false;
    batch(() => {
      s.transcript.value = [];
      s.muted.value = false;
      s.notice.value = null;
      s.error.value = null;
      s.textOnly.value = false;
      s.rate.value = clampRate(ports.settings()?.voiceRate ?? 1);
      s.phase.value = "starting";
    });
    lastAnswer = "";
    detected = null;
    markedLive = false;
    voice = null;
    const gen = generation;
    await loadVoice();
    if (gen !== generation || s.phase.peek() === "off") return;
    return loop();
  };

  s.end = () => {
    s.stopAll();
    s.phase.value = "off";
  };

  s.mute = () => {
    if (s.phase.peek() === "off" || s.muted.peek()) return;
    s.muted.value = true;
    if (s.phase.peek() === "listening") {
      s.stopAll();
      s.phase.value = "paused";
    } else closeMonitor();
  };
  s.unmute = () => {
    if (!s.muted.peek()) return;
    s.muted.value = false;
    if (s.phase.peek() === "paused") {
      s.stopAll();
      loop();
    }
  };
  s.pause = () => {
    if (s.phase.peek() === "off") return;
    s.stopAll();
    batch(() => {
      s.error.value = null;
      s.phase.value = "paused";
    });
  };
  s.resume = () => {
    if (s.phase.peek() !== "paused") return;
    batch(() => {
      if (!s.textOnly.peek()) s.notice.value = null;
      s.error.value = null;
    });
    s.stopAll();
    loop();
  };
  s.running = () => running;
  return s;
}
