// The language list and the rule that maps a platform language tag onto it.
// Shared by the first-paint script and the bundle, so both pick the same code.
export const LANGS = ["en", "ar", "ur", "es", "fr", "de", "pt-BR", "hi", "tr", "id", "ja", "zh-Hans"];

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
