// The rules behind the language and chat sections' controls.
import { fill } from "../strings/language.js";
import { IDLE_UNLOAD_MINUTES } from "../state/settings.js";
import { memoryReason, memoryShortfall } from "../models/memory-reason.js";
import { displayName } from "../models/names.js";

export const FONT_MIN = 10;
export const FONT_MAX = 24;

export function fontSizeOf(value) {
  const n = Math.round(Number(value));
  return Number.isFinite(n) ? Math.min(FONT_MAX, Math.max(FONT_MIN, n)) : 15;
}

// The idle unload choices, with a stored value that is none of them kept
// in its place.
export function idleOptions(stored, t) {
  const values = [...IDLE_UNLOAD_MINUTES];
  if (Number.isFinite(stored) && stored > 0 && !values.includes(stored)) values.push(stored);
  values.sort((a, b) => a - b);
  return values.map((n) => ({
    value: n,
    label: n === 0 ? t.never : n === 60 ? t.oneHour : n % 60 === 0 ? fill(t.hours, { n: n / 60 }) : fill(t.minutes, { n }),
  }));
}

// The default-model select: "Automatic" (no default), each installed model,
// and the stored default when it is not installed.
// The stored default is a model reference ({provider, model, label}); a
// local one is named by its id, a server's or a paired device's by
// "provider/model", as the chat's model keys are.
// `names` are the catalogue's names by id, for a default not installed.
export function defaultModelOptions(stored, models, t, names = {}) {
  const list = Array.isArray(models) ? models : [];
  // Named as the Models screen and the chat name it.
  const options = [{ value: "", label: t.automatic }, ...list.map((m) => ({ value: m.id, label: displayName(m) }))];
  const key = storedModelKey(stored);
  if (!key) return { value: "", options };
  if (!list.some((m) => m.id === key)) {
    const name = (typeof stored === "object" && typeof stored.label === "string" && stored.label.trim()) || names[key]
      || (typeof stored === "object" ? stored.model : key);
    options.push({ value: key, label: fill(t.notInstalled, { name }) });
  }
  return { value: key, options };
}

// The stored default's key when no installed model has it, else null.
export function missingDefault(stored, models) {
  const key = storedModelKey(stored);
  return key && !(Array.isArray(models) ? models : []).some((m) => m.id === key) ? key : null;
}

function storedModelKey(stored) {
  if (typeof stored === "string") return stored;
  if (!stored || typeof stored !== "object" || typeof stored.model !== "string" || !stored.model) return "";
  const provider = typeof stored.provider === "string" ? stored.provider : "";
  return provider.startsWith("cloud:") || provider.startsWith("link:") ? `${provider}/${stored.model}` : stored.model;
}

// The default-model hint, first that applies: nothing installed; the model
// recommended for memory, and why; the first memory model held back by its
// fit, and why; else what the choice is for.
export function defaultModelHint(models, t) {
  const list = Array.isArray(models) ? models : [];
  if (!list.length) return t.defaultModelNone;
  const recommended = list.find((m) => m.recommendedForMemory && m.fit === "fits");
  if (recommended) return memoryReason(recommended);
  const held = list.find((m) => m.memoryQualified && m.fitReason && memoryShortfall(m));
  if (held) return fill(t.defaultModelNotNow, { name: held.name || held.id, reason: memoryShortfall(held) });
  return t.defaultModelHint;
}

export function readingIsDefault({ font, density, animation, size }) {
  return font === "source" && density === "comfortable" && animation === "smooth" && size === 15;
}
