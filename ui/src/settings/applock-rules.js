// The app lock's idle choices and their words.
import { fill } from "../strings/language.js";

export const LOCK_IDLE_MINUTES = [1, 5, 15, 30, 60, 240];

export function idleLabel(minutes, t) {
  if (minutes === 1) return t.oneMinute;
  if (minutes < 60) return fill(t.minutes, { n: minutes });
  if (minutes === 60) return t.oneHour;
  return fill(t.hours, { n: minutes / 60 });
}
