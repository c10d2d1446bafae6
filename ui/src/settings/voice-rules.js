// The voice section's rules: speeds, the languages a voice can be chosen
// for, which voice shows as chosen, and the write a choice makes.
import { LANGS, LANG_NAMES } from "../strings/i18n.js";

export const RATES = [[0.5, "slow"], [0.75, "littleSlow"], [1, "normal"], [1.5, "littleFast"], [2, "fast"]];

export function nearestRate(rate) {
  const r = Number(rate);
  const value = Number.isFinite(r) && r > 0 ? r : 1;
  return RATES.reduce((best, [v]) => (Math.abs(v - value) < Math.abs(best - value) ? v : best), RATES[0][0]);
}

const base = (tag) => String(tag ?? "").replace(/_/g, "-").split("-")[0].toLowerCase();
const APP = LANGS.map((c) => [c === "pt-BR" ? "pt" : c === "zh-Hans" ? "zh" : c, LANG_NAMES[c]]);

// The app's twelve languages, then every other language of the voices by
// its display name.
export function voiceLanguages(voices, displayName) {
  const own = new Set(APP.map(([code]) => code));
  const others = [...new Set(voices.map((v) => base(v.lang)).filter((code) => /^[a-z]{2,8}$/.test(code) && !own.has(code)))]
    .map((code) => ({ value: code, label: displayName(code) }))
    .sort((a, b) => a.label.localeCompare(b.label));
  return [...APP.map(([value, label]) => ({ value, label })), ...others];
}

// The voice shown as chosen for a language ("" for the system default).
export function shownVoice(voicesOfLang, lang, settings) {
  const has = (name) => typeof name === "string" && voicesOfLang.some((v) => v.name === name);
  const mapped = settings?.voiceByLang?.[lang];
  if (has(mapped)) return mapped;
  if (has(settings?.voiceName)) return settings.voiceName;
  return "";
}

// The patch of a voice choice: the older single voice is first kept in
// the map under its own language, then the language's entry is set or
// removed.
export function voiceByLangPatch(settings, voices, lang, name) {
  const map = { ...(settings?.voiceByLang ?? {}) };
  const old = settings?.voiceName;
  if (typeof old === "string" && old) {
    const oldLang = base(voices.find((v) => v.name === old)?.lang);
    if (oldLang && !(oldLang in map)) map[oldLang] = old;
  }
  if (name) map[lang] = name;
  else delete map[lang];
  return { voiceByLang: map, voiceName: null };
}
