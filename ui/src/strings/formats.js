// Numbers, dates and lists in the page's language. Every formatter takes its
// locale from here, so a page writes one kind of digit (the Latin digits its
// own figures are written in, whatever a language's default) and one list
// separator, the language's own.
import { currentLanguage } from "./language.js";
import { RTL_LANGS } from "./i18n.js";

export function intlLocale(lang = currentLanguage()) {
  return `${lang || "en"}-u-nu-latn`;
}

// A count of thousands or millions in the language's own short words for
// them ("1.8K", "1.8 ألف", "3.5万") with at most one decimal; below 1000
// the count as it is.
// roundingMode "floor" keeps a least count true where "more than" goes before it.
export function compactCount(n, lang = currentLanguage(), roundingMode = "halfExpand") {
  const v = Math.max(0, roundingMode === "floor" ? Math.floor(Number(n) || 0) : Math.round(Number(n) || 0));
  if (v < 1000) return String(v);
  try {
    return new Intl.NumberFormat(intlLocale(lang), { notation: "compact", maximumFractionDigits: 1, roundingMode }).format(v);
  } catch {
    return String(v);
  }
}

// "1 memory, 2 documents" in the language's way of running a list of counts.
export function listText(items, lang = currentLanguage()) {
  const words = items.map(String);
  try {
    return new Intl.ListFormat(intlLocale(lang), { style: "short", type: "unit" }).format(words);
  } catch {
    return words.join(", ");
  }
}

// A run that reads left to right whatever the page's direction (a figure and
// its unit, a key combination such as Ctrl+.), kept in one isolate on a
// right-to-left page so the direction does not turn it round.
export const ltrIsolate = (text, lang = currentLanguage()) => (RTL_LANGS.includes(lang) ? `\u2066${text}\u2069` : text);
