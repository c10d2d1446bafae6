// What a schedule expression means to this page: the one shape it writes
// and runs (minute, hour, "*", "*", weekdays), the occurrence keys, the
// latest occurrence at or before now, and the words a row and a run show.
import { Cron } from "croner";
import { intlLocale } from "../strings/formats.js";

export const SCAN_MS = 60_000;
export const LOOK_BACK_MS = 960 * 60 * 60 * 1000;
export const MAX_OCCURRENCES = 50;
export const CATCH_UP_MS = 60_000;
export const ALL_DAYS = [0, 1, 2, 3, 4, 5, 6];

const pad = (n) => String(n).padStart(2, "0");
const whole = (text, max) => (/^\d{1,2}$/.test(text) && Number(text) <= max ? Number(text) : null);

// {minute, hour, days: null for every day, else the listed days in order},
// or null when the expression is not of the one shape.
export function readExpression(expression) {
  const fields = String(expression ?? "").trim().split(/\s+/);
  if (fields.length !== 5 || fields[2] !== "*" || fields[3] !== "*") return null;
  const minute = whole(fields[0], 59);
  const hour = whole(fields[1], 23);
  if (minute === null || hour === null) return null;
  if (fields[4] === "*") return { minute, hour, days: null };
  const days = fields[4].split(",").map((d) => (/^\d$/.test(d) && Number(d) <= 6 ? Number(d) : null));
  if (days.includes(null)) return null;
  return { minute, hour, days };
}

export function isRunnable(expression) {
  if (!readExpression(expression)) return false;
  try {
    new Cron(String(expression).trim(), { paused: true });
    return true;
  } catch {
    return false;
  }
}

// Days are written "*" for all seven or none, else sorted and joined.
export function buildExpression(time, days) {
  const [hour, minute] = String(time).split(":").map(Number);
  const chosen = [...new Set(days)].sort((a, b) => a - b);
  const d = chosen.length === 0 || chosen.length === 7 ? "*" : chosen.join(",");
  return `${minute} ${hour} * * ${d}`;
}

export function timeText(hour, minute) {
  return `${pad(hour)}:${pad(minute)}`;
}

export function isValidTime(text) {
  const m = /^(\d{2}):(\d{2})$/.exec(String(text ?? ""));
  return !!m && Number(m[1]) <= 23 && Number(m[2]) <= 59;
}

// The local wall-clock time of an occurrence, seconds always 00, no zone.
export function occurrenceKey(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}:00`;
}

// The latest occurrence not later than now (ms), looking back 40 days; null
// when there is none or the expression does not run.
export function lastOccurrence(expression, now) {
  if (!isRunnable(expression)) return null;
  const runs = new Cron(String(expression).trim(), { paused: true }).nextRuns(MAX_OCCURRENCES, new Date(now - LOOK_BACK_MS));
  let last = null;
  for (const at of runs) {
    if (at.getTime() > now) break;
    last = at;
  }
  return last;
}

// The time and days of a row: "07:00" for every day, else "07:00, Monday, Friday".
export function whenText(expression, lang) {
  const read = readExpression(expression);
  if (!read) return null;
  const time = timeText(read.hour, read.minute);
  if (read.days === null || new Set(read.days).size === 7) return time;
  return [time, ...read.days.map((d) => weekdayName(d, lang, "long"))].join(", ");
}

// 4 January 1970 was a Sunday.
export function weekdayName(day, lang, form) {
  return new Date(1970, 0, 4 + day).toLocaleDateString(intlLocale(lang), { weekday: form });
}

// A run's start as "Today, 07:00" or "10 Mar, 07:00"; a time that does not
// read is shown unchanged as both parts.
export function runWhen(startedAt, lang, texts, now = new Date()) {
  const d = new Date(startedAt);
  const put = (text, date, time) => text.replace("{date}", () => date).replace("{time}", () => time);
  if (Number.isNaN(d.getTime())) return put(texts.dated, String(startedAt), String(startedAt));
  const time = timeText(d.getHours(), d.getMinutes());
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (today) return put(texts.today, "", time);
  return put(texts.dated, d.toLocaleDateString(intlLocale(lang), { day: "numeric", month: "short" }), time);
}

export function outcomeText(outcome, texts) {
  if (outcome === "done") return texts.outcomeDone;
  if (outcome === "nothing_due") return texts.outcomeNothingDue;
  if (outcome === "not_run") return texts.outcomeNotRun;
  return texts.outcomeStopped;
}
