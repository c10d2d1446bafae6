// The language list and the rule that maps a platform language tag onto it.
// Shared by the first-paint script and the bundle, so both pick the same code.

export const LANGS = ["en", "ar", "ur", "es", "fr", "de", "pt-BR", "hi", "tr", "id", "ja", "zh-Hans"];

export const LANG_NAMES = {
  en: "English", ar: "العربية", ur: "اردو", es: "Español", fr: "Français", de: "Deutsch",
  "pt-BR": "Português (Brasil)", hi: "हिन्दी", tr: "Türkçe", id: "Bahasa Indonesia", ja: "日本語", "zh-Hans": "简体中文",
};

export const RTL_LANGS = ["ar", "ur"];

export function isSupportedLang(code) {
  return typeof code === "string" && LANGS.includes(code);
}

export function matchLangTag(tag) {
  if (typeof tag !== "string") return null;
  const parts = tag.toLowerCase().replace(/_/g, "-").split("-");
  const primary = parts[0] === "in" ? "id" : parts[0];
  if (primary === "pt") return "pt-BR";
  if (primary === "zh") {
    return parts.slice(1).some((p) => p === "hant" || p === "tw" || p === "hk" || p === "mo") ? null : "zh-Hans";
  }
  return LANGS.includes(primary) ? primary : null;
}

export function direction(code) {
  return RTL_LANGS.includes(code) ? "rtl" : "ltr";
}

// The first platform tag that maps onto the list, else English.
export function detectLanguage(nav = typeof navigator === "undefined" ? {} : navigator) {
  const tags = Array.isArray(nav.languages) && nav.languages.length ? nav.languages : [nav.language];
  for (const tag of tags) {
    const code = matchLangTag(tag);
    if (code) return code;
  }
  return "en";
}

