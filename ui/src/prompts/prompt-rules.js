// The prompt library's pure rules: the starter prompts and templates in the
// display language, reading a stored list, the name and text checks, copy
// names, filtering, and renaming untouched starters when the language changes.
import { fill } from "../strings/language.js";

export const NAME_MAX = 40;
export const TEXT_MAX = 4000;
export const CATEGORIES = ["writing", "analysis", "coding", "study", "custom"];
export const FILTERS = ["all", ...CATEGORIES];
export const STARTER_IDS = ["starter-summarise", "starter-explain", "starter-reply"];
const STARTER_CATEGORY = { "starter-summarise": "analysis", "starter-explain": "study", "starter-reply": "writing" };
// The first three templates insert the starters' texts.
const TEMPLATES = [
  ["tpl-summarise", "analysis", "starter-summarise"], ["tpl-explain", "study", "starter-explain"], ["tpl-reply", "writing", "starter-reply"],
  ["tpl-rewrite", "writing"], ["tpl-translate", "writing"], ["tpl-action-items", "analysis"], ["tpl-meeting-notes", "analysis"],
  ["tpl-compare", "analysis"], ["tpl-code-review", "coding"], ["tpl-debug", "coding"], ["tpl-study-quiz", "study"],
];

const chars = (s) => [...s].length;
const cut = (s, n) => [...s].slice(0, n).join("");

export function newId(now = Date.now(), random = Math.random) {
  try {
    if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID();
  } catch {
    // Pages without a secure context have no UUID source.
  }
  return `p${now.toString(36)}${random().toString(36).slice(2, 10)}`;
}

export function starterPrompts(t) {
  return STARTER_IDS.map((id) => ({ id, name: t.starters[id].name, text: t.starters[id].text, category: STARTER_CATEGORY[id] }));
}

export function templates(t) {
  return TEMPLATES.map(([id, category, starter]) => ({
    id, category, name: t.templates[id].name, description: t.templates[id].description,
    text: starter ? t.starters[starter].text : t.templates[id].text,
  }));
}

export const validCategory = (c) => CATEGORIES.includes(c);

// A prompt without a valid category shows in its starter's, else "custom".
export function categoryOf(p) {
  if (validCategory(p.category)) return p.category;
  return STARTER_CATEGORY[p.id] ?? "custom";
}

// The stored text as a list; unusable text or nothing usable gives the starters.
export function parseStored(text, t, makeId = newId) {
  if (typeof text !== "string" || text.trim() === "") return starterPrompts(t);
  let raw;
  try {
    raw = JSON.parse(text);
  } catch {
    return starterPrompts(t);
  }
  if (!Array.isArray(raw)) return starterPrompts(t);
  if (raw.length === 0) return [];
  const list = [];
  for (const e of raw) {
    if (!e || typeof e !== "object" || Array.isArray(e)) continue;
    if (typeof e.name !== "string" || e.name.trim() === "" || typeof e.text !== "string") continue;
    const p = { id: typeof e.id === "string" && e.id !== "" ? e.id : makeId(), name: e.name, text: e.text };
    if (validCategory(e.category)) p.category = e.category;
    list.push(p);
  }
  return list.length ? list : starterPrompts(t);
}

// Whether text parses as a list the app may take.
export function parsesAsList(text) {
  try {
    return Array.isArray(JSON.parse(text));
  } catch {
    return false;
  }
}

const fold = (s) => String(s ?? "").trim().toLocaleLowerCase();
export const nameTaken = (list, name, exceptId = null) => list.some((p) => p.id !== exceptId && fold(p.name) === fold(name));

// The first failing check's sentence, or null.
export function validate({ id = null, name, text }, list, t) {
  const n = String(name ?? "").trim();
  const x = String(text ?? "").trim();
  if (n === "") return { field: "name", message: t.nameEmpty };
  if (chars(n) > NAME_MAX) return { field: "name", message: fill(t.tooLong, { max: NAME_MAX }) };
  if (nameTaken(list, n, id)) return { field: "name", message: t.nameTaken };
  if (x === "") return { field: "text", message: t.textEmpty };
  if (chars(x) > TEXT_MAX) return { field: "text", message: fill(t.tooLong, { max: TEXT_MAX }) };
  return null;
}

// "Summarise (copy)", then "Summarise (copy 2)" up to 999, each cut to fit.
export function copyName(base, list, t, now = Date.now()) {
  const word = t.copySuffix;
  const b = String(base ?? "").trim() || word;
  const fit = (suffix) => cut(b, Math.max(1, NAME_MAX - chars(suffix))) + suffix;
  for (let n = 1; n <= 999; n += 1) {
    if (n === 1) {
      const name = fit(` (${word})`);
      if (!nameTaken(list, name)) return name;
      continue;
    }
    const name = fit(` (${word} ${n})`);
    if (!nameTaken(list, name)) return name;
  }
  return `${b} ${now.toString(36).slice(-4)}`;
}

// Lower case, curly quotes and primes straight, trimmed.
export function normalise(q) {
  return String(q ?? "").toLowerCase().replace(/[‘’‚‛ʼ′]/g, "'").replace(/[“”„‟″]/g, '"').trim();
}

export function matchesFilter(entry, { category, query }, t) {
  const cat = categoryOf(entry);
  if (category !== "all" && cat !== category) return false;
  const q = normalise(query);
  if (!q) return true;
  const hay = normalise([entry.name, entry.text, entry.description ?? "", t.categories[cat]].join("\n"));
  return hay.includes(q);
}

// The picker's entries: saved prompts whose name holds the query.
export function pickerMatches(list, query) {
  const q = normalise(query);
  return list.filter((p) => normalise(p.name).includes(q));
}

// The query of composer text "/" plus anything but white space and "/".
export function slashQuery(text) {
  const m = /^\/([^\s/]*)$/u.exec(text);
  return m ? m[1].toLowerCase() : null;
}

// Starters still in the old language's words take the new language's.
export function renameStarters(list, before, after) {
  let changed = false;
  const next = list.map((p) => {
    const old = before.starters[p.id];
    const now = after.starters[p.id];
    if (!old || !now || p.name !== old.name || p.text !== old.text) return p;
    if (old.name === now.name && old.text === now.text) return p;
    changed = true;
    return { ...p, name: now.name, text: now.text };
  });
  return changed ? next : list;
}

// A frozen copy of the starter texts of the language now in use.
export function starterSnapshot(t) {
  return { starters: Object.fromEntries(STARTER_IDS.map((id) => [id, { name: t.starters[id].name, text: t.starters[id].text }])) };
}

// What a key does while the list is open: "move" (to index), "choose",
// "close", or null when it is the field's.
export function pickerKey(e, count, active) {
  if (e.isComposing) return null;
  if (e.key === "ArrowDown") return { act: "move", index: (active + 1) % count };
  if (e.key === "ArrowUp") return { act: "move", index: (active - 1 + count) % count };
  if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey) return { act: "choose" };
  if (e.key === "Escape") return { act: "close" };
  return null;
}
