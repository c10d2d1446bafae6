// The parts of a date field, in the page's language: the order Intl writes
// day, month and year in, the month names and the numbers. The web view's
// own date field writes every date the American way whatever the page's
// language, so the reminder forms pick a date from these three instead.
import { intlLocale } from "../strings/formats.js";
const pad = (n) => String(n).padStart(2, "0");
const PARTS = ["day", "month", "year"];

// Days in a month, month 1 to 12.
export function daysIn(year, month) {
  return new Date(year, month, 0).getDate();
}

// {year, month, day} of a "YYYY-MM-DD" text, or null when it is no date.
export function readIso(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ""));
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return null;
  return { year, month, day };
}

// The date the three choices make; a part not chosen yet is today's, and a
// day past the month's end is its last day.
export function pickedDate({ year, month, day }, now = new Date()) {
  const y = Number(year) || now.getFullYear();
  const mo = Number(month) || now.getMonth() + 1;
  const d = Math.min(Number(day) || now.getDate(), daysIn(y, mo));
  return `${y}-${pad(mo)}-${pad(d)}`;
}

// The order of the parts as the reminder dates are written in this language.
export function partOrder(lang) {
  try {
    const order = new Intl.DateTimeFormat(intlLocale(lang), { day: "numeric", month: "long", year: "numeric" })
      .formatToParts(new Date(2026, 11, 29)).map((p) => p.type).filter((t) => PARTS.includes(t));
    return order.length === 3 ? order : PARTS;
  } catch {
    return PARTS;
  }
}

export function monthNames(lang) {
  const at = (m) => new Date(2026, m, 1);
  try {
    const f = new Intl.DateTimeFormat(intlLocale(lang), { month: "long" });
    return Array.from({ length: 12 }, (_, m) => f.format(at(m)));
  } catch {
    return Array.from({ length: 12 }, (_, m) => at(m).toLocaleDateString("en", { month: "long" }));
  }
}

// A day or a year as the reminder dates write it (the same digits, and
// the marks some languages write them with).
export function partText(part, n, lang) {
  const at = part === "year" ? new Date(n, 0, 1) : new Date(2026, 0, n);
  try {
    return new Intl.DateTimeFormat(intlLocale(lang), part === "year" ? { year: "numeric" } : { day: "numeric" }).format(at);
  } catch {
    return String(n);
  }
}

// The years offered: last year, this one and five more, and the date's own.
export function yearsFor(date, now = new Date()) {
  // Last year too: early in January a date a few days back is last year's.
  const first = Math.min(now.getFullYear() - 1, date?.year ?? Infinity);
  const last = Math.max(now.getFullYear() + 5, date?.year ?? -Infinity);
  return Array.from({ length: last - first + 1 }, (_, i) => first + i);
}
