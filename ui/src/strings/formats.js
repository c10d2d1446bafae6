// Numbers, dates and lists in the page's language. Every formatter takes its
// locale from here, so a page writes one kind of digit (the Latin digits its
// own figures are written in, whatever a language's default) and one list
// separator, the language's own.
import { currentLanguage } from "./language.js";
import { RTL_LANGS } from "./i18n.js";

export function intlLocale(lang = currentLanguage()) {
  return `${lang || "en"}-u-nu-latn`;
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
