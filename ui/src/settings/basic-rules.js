// The rules behind the language and chat sections' controls.
import { fill } from "../strings/language.js";
import { IDLE_UNLOAD_MINUTES } from "../state/settings.js";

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
