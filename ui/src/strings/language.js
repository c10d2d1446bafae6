// The language in use and the string tables. Every sentence comes from a
// table, with English filling whatever a translation lacks.
import { signal } from "@preact/signals";
import { isSupportedLang, detectLanguage } from "./i18n.js";

function firstLanguage() {
  const lang = typeof document === "undefined" ? null : document.documentElement.getAttribute("lang");
  return isSupportedLang(lang) ? lang : detectLanguage();
}

const language = signal(firstLanguage());
const listeners = new Set();

// Reading it inside a component subscribes that component.
export function currentLanguage() {
  return language.value;
}

export function setLanguage(code) {
  const before = language.peek();
  language.value = code;
  if (before !== code) for (const listener of [...listeners]) listener(code);
}

export function onLanguageChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// A table of one subject: English plus the other languages' tables. A key
// (a top-level entry, a group taken whole) missing from a translation is
// read from English; an empty text in a translation counts as a value.
export function table(english, translations = {}) {
  return new Proxy(english, {
    get(target, key) {
      if (typeof key !== "string") return target[key];
      const code = language.value;
      const own = code === "en" ? null : translations[code];
      if (own && Object.prototype.hasOwnProperty.call(own, key)) return own[key];
      return target[key];
    },
  });
}

// Placeholders are {name}; one without a value stays as it is.
export function fill(text, values) {
  if (!values) return text;
  return String(text).replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

// Count forms: exactly one, or any other count.
export function counted(one, many, n) {
  return fill(n === 1 ? one : many, { n, count: n });
}
