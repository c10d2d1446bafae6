// Read aloud: one stored answer spoken sentence by sentence, each in a voice
// of the language it is written in; pressing again stops it. An answer for
// whose language this computer has no voice is marked instead of read.
import { batch, signal } from "@preact/signals";
import { chooseVoice, detectLanguage, readAloudSentences } from "./speech-rules.js";

// `synth` is the speech synthesis service; `settings()` the settings record
// (or null); `uiLanguage()` the interface language; `words` the shared
// texts said for code and formulas.
export function createReadAloud(synth, { settings = () => null, uiLanguage = () => "en", words } = {}) {
  const s = {
    reading: signal(null),
    missing: signal(null),
    hasVoice: signal(false),
    candidates: signal([]),
  };
  let generation = 0;
  let kept = null;
  let loading = null;

  const voices = async () => {
    try {
      const list = await synth.voices();
      if (Array.isArray(list) && list.length) kept = list;
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  };

  // Once per window: any voice enables read aloud.
  s.loadVoices = () => {
    if (!loading) loading = voices().then((list) => { s.hasVoice.value = list.length > 0 || !!kept; });
    return loading;
  };

  s.stop = () => {
    generation += 1;
    if (s.reading.peek() !== null) {
      synth.cancel();
      s.reading.value = null;
    }
  };

  s.read = async (id, markdown) => {
    s.missing.value = null;
    if (s.reading.peek() !== null) {
      const was = s.reading.peek();
      s.stop();
      if (was === id) return;
    }
    const sentences = readAloudSentences(markdown, words);
    if (!sentences.length) return;
    const gen = ++generation;
    s.reading.value = id;
    const list = await voices();
    const all = list.length ? list : kept ?? [];
    if (gen !== generation) return;
    const record = settings() ?? {};
    const base = record.spokenLanguage || uiLanguage();
    const whole = detectLanguage(sentences.join(" "), base);
    const plan = sentences.map((text) => {
      const lang = detectLanguage(text, whole);
      return { text, lang, voice: chooseVoice(all, lang, record) };
    });
    if (!plan.some((p) => p.voice)) {
      batch(() => {
        s.missing.value = { id, lang: plan[0].lang };
        s.reading.value = null;
      });
      return;
    }
    const rate = Number(record.voiceRate) > 0 ? Number(record.voiceRate) : 1;
    for (const p of plan) {
      if (!p.voice) continue;
      const result = await synth.speak(p.text, p.voice.name, rate, p.voice.lang || p.lang);
      if (gen !== generation || result !== "ended") break;
    }
    if (gen === generation) s.reading.value = null;
  };

  // Read-aloud buttons register their message while they are shown.
  s.register = (id, markdown) => {
    const entry = { id, markdown };
    s.candidates.value = [...s.candidates.peek().filter((c) => c.id !== id), entry];
    return () => {
      s.candidates.value = s.candidates.peek().filter((c) => c !== entry);
      if (s.reading.peek() === id) s.stop();
      if (s.missing.peek()?.id === id) s.missing.value = null;
    };
  };

  // The shortcut: the newest registered answer.
  s.readLatest = (streaming = false) => {
    const list = s.candidates.peek();
    if (!s.hasVoice.peek() || streaming || !list.length) return false;
    const last = list[list.length - 1];
    s.read(last.id, last.markdown);
    return true;
  };
  return s;
}
