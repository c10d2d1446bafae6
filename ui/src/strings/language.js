// The language in use and the string tables. Every sentence comes from a
// table, with English filling whatever a translation lacks.
import { signal } from "@preact/signals";
import { isSupportedLang, detectLanguage, direction } from "./i18n.js";

function firstLanguage() {
  const lang = typeof document === "undefined" ? null : document.documentElement.getAttribute("lang");
  return isSupportedLang(lang) ? lang : detectLanguage();
}

const language = signal(firstLanguage());
const listeners = new Set();

// The other languages' tables come in one file per language, fetched when
// the language is first used: English is in the bundle, so a page in English
// never pays for the rest. A page changes to a language only once its file
// has arrived (a local file: a few milliseconds), so it never reads English
// under another language's direction; a file that fails to come leaves
// English standing in.
const loaded = signal({});
const loading = new Map();

export const languageLoader = {
  load: (code) => import(new URL(`/assets/lang-${code}.js`, window.location.href).href).then((m) => m.default),
};

export function registerTranslations(code, tables) {
  loaded.value = { ...loaded.peek(), [code]: tables };
}

// Resolves once the language's tables are in (or failed to come: English
// then stands in). Only codes of the language list are fetched.
export function loadLanguage(code) {
  if (code === "en" || !isSupportedLang(code) || loaded.peek()[code]) return Promise.resolve();
  if (!loading.has(code)) {
    loading.set(code, Promise.resolve().then(() => languageLoader.load(code)).then(
      (tables) => registerTranslations(code, tables ?? {}),
      () => loading.delete(code),
    ));
  }
  return loading.get(code);
}

// Reading it inside a component subscribes that component.
export function currentLanguage() {
  return language.value;
}

// The newest language asked for: a slower file never overrides a later choice.
let wanted = language.peek();

function show(code) {
  const before = language.peek();
  language.value = code;
  if (typeof document !== "undefined") {
    const el = document.documentElement;
    if (el.getAttribute("lang") !== code) el.setAttribute("lang", code);
    const dir = direction(code);
    if (el.getAttribute("dir") !== dir) el.setAttribute("dir", dir);
  }
  if (before !== code) for (const listener of [...listeners]) listener(code);
}

// Resolves once the page shows the language (at once when its tables are in).
export function setLanguage(code) {
  wanted = code;
  if (code === "en" || !isSupportedLang(code) || loaded.peek()[code]) {
    show(code);
    return Promise.resolve();
  }
  return loadLanguage(code).then(() => {
    if (wanted === code) show(code);
  });
}

export function onLanguageChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// A table of one subject: English plus the other languages' tables of that
// subject. A key (a top-level entry, a group taken whole) missing from a
// translation is read from English; an empty text in a translation counts
// as a value.
const englishOfTable = new WeakMap();

export function table(english, subject) {
  const shown = new Proxy(english, {
    get(target, key) {
      if (typeof key !== "string") return target[key];
      const code = language.value;
      const own = code === "en" ? null : loaded.value[code]?.[subject];
      if (own && Object.prototype.hasOwnProperty.call(own, key)) return own[key];
      return target[key];
    },
  });
  englishOfTable.set(shown, english);
  return shown;
}

// The English a table falls back to, whatever the language in use.
export function englishOf(shown) {
  return englishOfTable.get(shown);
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
