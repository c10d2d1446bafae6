// The chat's own generation settings as typed: the fields, their checks and
// the params a save sends.
import { signal } from "@preact/signals";

// Bumped by "More options" to open the chat settings sheet.
export const chatSettingsRequest = signal(0);
export const FIELDS = [
  { key: "temperature", max: 5, whole: false, choices: [0, 0.3, 0.7, 1, 1.4], slider: { min: 0, max: 2, step: 0.1, empty: 0.7 } },
  { key: "topP", max: 1, whole: false, choices: [0.5, 0.8, 0.9, 0.95, 1], slider: { min: 0.1, max: 1, step: 0.05, empty: 0.9 } },
  { key: "maxTokens", min: 1, max: Infinity, whole: true, choices: [256, 512, 1024, 2048, 4096, 8192], slider: { min: 256, max: 8192, step: 256, empty: 2048 } },
];

const NUMBER = /^\d+(\.\d+)?$/;

// Null when the text is acceptable (empty follows the assistant or model),
// else the field's key, whose message the sheet shows.
export function fieldError(field, text) {
  const s = String(text ?? "").trim();
  if (s === "") return null;
  if (!NUMBER.test(s)) return field.key;
  const v = Number(s);
  if (field.whole && !Number.isInteger(v)) return field.key;
  if (v < (field.min ?? 0) || v > field.max) return field.key;
  return null;
}

export function validate(values) {
  const errors = {};
  for (const f of FIELDS) {
    const e = fieldError(f, values[f.key]);
    if (e) errors[f.key] = e;
  }
  return errors;
}

// The numbers of the non-empty fields.
export function paramsOf(values) {
  const params = {};
  for (const f of FIELDS) {
    const s = String(values[f.key] ?? "").trim();
    if (s !== "") params[f.key] = Number(s);
  }
  return params;
}

export function valuesOf(params) {
  const values = {};
  for (const f of FIELDS) values[f.key] = typeof params?.[f.key] === "number" ? String(params[f.key]) : "";
  return values;
}

export const hasOwnSettings = (params) => FIELDS.some((f) => typeof params?.[f.key] === "number");

// The host a cloud chat's numbers go to, or null when the chat's model is
// not a usable server model.
export function cloudHostOf(key, providers) {
  const text = String(key ?? "");
  if (!text.startsWith("cloud:")) return null;
  const cut = text.indexOf("/");
  const id = text.slice(6, cut < 0 ? undefined : cut);
  const model = cut < 0 ? "" : text.slice(cut + 1);
  const p = (Array.isArray(providers) ? providers : []).find((x) => x?.id === id);
  if (!p || p.enabled === false || p.tokenState === "rejected" || !(p.models ?? []).includes(model)) return null;
  try {
    return new URL(p.baseUrl).host || null;
  } catch {
    return null;
  }
}
