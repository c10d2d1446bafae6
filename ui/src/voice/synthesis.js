// The window's one speech synthesis service, on the web view's own speech
// synthesis: this computer's local voices, one utterance at a time, and a
// safety limit so that a voice that never reports its end cannot hold a
// reader forever.
import { chooseVoice } from "./speech-rules.js";

export const VOICES_WAIT_MS = 1000;

// Words / (2.5 × rate) seconds, plus 3 s.
export const safetyMs = (text, rate) => {
  const words = String(text ?? "").trim().split(/\s+/).filter(Boolean).length;
  return Math.round((words / (2.5 * (Number(rate) > 0 ? Number(rate) : 1))) * 1000) + 3000;
};

export function createSynthesis(win = typeof window === "undefined" ? {} : window, timers = globalThis) {
  const synth = () => win.speechSynthesis ?? null;
  const local = () => {
    try {
      return (synth()?.getVoices?.() ?? []).filter((v) => v && v.localService !== false);
    } catch {
      return [];
    }
  };
  const view = (v) => ({ name: String(v.name), lang: String(v.lang ?? ""), isDefault: v.default === true });
  let current = null;

  const s = {
    available: () => !!synth() && typeof win.SpeechSynthesisUtterance === "function",
    voices: () => new Promise((resolve) => {
      if (!s.available()) return resolve([]);
      const now = local();
      if (now.length) return resolve(now.map(view));
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        timers.clearTimeout(timer);
        synth()?.removeEventListener?.("voiceschanged", finish);
        resolve(local().map(view));
      };
      const timer = timers.setTimeout(finish, VOICES_WAIT_MS);
      synth()?.addEventListener?.("voiceschanged", finish);
    }),
    speak: (text, voiceName, rate = 1, lang = "") => new Promise((resolve) => {
      if (!s.available()) return resolve("failed");
      const voices = local();
      const chosen = chooseVoice(voices.map(view), lang || voices.find((v) => v.name === voiceName)?.lang || "", { voiceName });
      const voice = chosen ? voices.find((v) => v.name === chosen.name) : null;
      if (!voice) return resolve("failed");
      const u = new win.SpeechSynthesisUtterance(String(text));
      u.voice = voice;
      u.lang = voice.lang || lang;
      u.rate = Number(rate) > 0 ? Number(rate) : 1;
      let settled = false;
      const end = (result) => {
        if (settled) return;
        settled = true;
        timers.clearTimeout(limit);
        if (current === u) current = null;
        resolve(result);
      };
      const limit = timers.setTimeout(() => {
        end("ended");
        synth()?.cancel();
      }, safetyMs(text, u.rate));
      u.onend = () => end("ended");
      u.onerror = (e) => end(e?.error === "canceled" || e?.error === "interrupted" ? "cancelled" : "failed");
      current = u;
      try {
        synth().speak(u);
      } catch {
        end("failed");
      }
    }),
    cancel: () => {
      try {
        synth()?.cancel();
      } catch {
        // nothing is speaking then
      }
    },
    speaking: () => !!current,
  };
  return s;
}

let shared = null;
export function synthesis() {
  if (!shared) shared = createSynthesis();
  return shared;
}
