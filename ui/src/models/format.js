// The figures every models view writes besides sizes: context lengths,
// time left, popularity counts and release dates. Pure functions but for
// the page language, which decides how a figure is isolated.
import { ltrIsolate } from "../strings/formats.js";

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

// A figure and its unit ("475 KB", "12 tok/s") kept in one left-to-right
// isolate, so right-to-left text does not put the unit before the number.
export const figure = (text) => ltrIsolate(text);

// GiB with one decimal; a file too small to show so is given in MB or KB,
// so that a small file never reads "0.0 GB".
export const gbSize = (bytes) => {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return "unknown size";
  if (n < MIB) return figure(`${Math.round(n / 1024)} KB`);
  if (n < 0.1 * GIB) return figure(`${Math.round(n / MIB)} MB`);
  return figure(`${(n / GIB).toFixed(1)} GB`);
};

// A file takes about a fifth more memory than its size once loaded.
export function memoryEstimate(bytes) {
  const n = Number(bytes);
  return Number.isFinite(n) && n > 0 ? Math.round(n * 1.2) : null;
}

const dropZero = (text) => text.replace(/\.0(?=[a-zA-Z]*$)/, "");

export function formatContext(tokens) {
  const n = Number(tokens);
  if (!Number.isFinite(n)) return "";
  if (n >= 1024 && n % 1024 === 0) return `${n / 1024}k`;
  if (n >= 1000) return dropZero(`${(n / 1000).toFixed(1)}k`);
  return String(n);
}

export function secondsLeft(record) {
  const rate = Number(record?.bytesPerSec);
  const missing = Number(record?.total) - Number(record?.received);
  if (record?.state !== "running" || !(rate > 0) || !(missing > 0)) return null;
  return missing / rate;
}

// texts: { underMinute, minutes, hours } with {m} and {h}.
export function timeLeftText(seconds, texts) {
  if (seconds === null || !Number.isFinite(seconds)) return "";
  if (seconds < 60) return texts.underMinute;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return texts.minutes.replace("{m}", String(minutes));
  return texts.hours.replace("{h}", String(Math.floor(minutes / 60))).replace("{m}", String(minutes % 60));
}

export function formatCount(value) {
  const n = Math.max(0, Math.round(Number(value) || 0));
  if (n < 1000) return String(n);
  if (n < 1_000_000) return n >= 100_000 ? `${Math.round(n / 1000)}k` : dropZero(`${(n / 1000).toFixed(1)}k`);
  return n >= 10_000_000 ? `${Math.round(n / 1_000_000)}M` : dropZero(`${(n / 1_000_000).toFixed(1)}M`);
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function releaseText(iso) {
  const m = /^(\d{4})-(\d{2})/.exec(String(iso ?? ""));
  if (!m || Number(m[2]) < 1 || Number(m[2]) > 12) return "";
  return `${MONTHS[Number(m[2]) - 1]} ${m[1]}`;
}

// "Tested {date}: …" without its date part when the date is not valid;
// texts.unit is the speed's unit in the page's language.
export function benchLine(bench, texts, dateText) {
  if (!bench || !Number.isFinite(Number(bench.genTps))) return "";
  const values = {
    date: dateText(bench.measuredAt),
    ttft: ((Number(bench.ttftMs) || 0) / 1000).toFixed(1),
    writing: figure(`${Math.round(Number(bench.genTps))} ${texts.unit}`),
    reading: figure(`${Math.round(Number(bench.promptTps) || 0)} ${texts.unit}`),
  };
  let text = Number(bench.promptTps) > 0 ? texts.withReading : texts.writingOnly;
  for (const [k, v] of Object.entries(values)) text = text.replace(`{${k}}`, v);
  if (!values.date) text = text.replace(/^[^:]*:\s*/, "");
  return text;
}

// Code points, so an emoji counts once.
export const codePoints = (text) => [...String(text ?? "")].length;

// null when the name may be sent, else why not: "empty" or "long".
export function renameProblem(text) {
  const trimmed = String(text ?? "").trim();
  if (trimmed === "") return "empty";
  if (codePoints(text) > 80 || codePoints(trimmed) > 80) return "long";
  return null;
}

// The paths of a pick as plain file paths; null when one is not a .gguf
// file, so nothing is sent for it.
export function importPaths(picked) {
  const list = (Array.isArray(picked) ? picked : [picked]).filter((p) => typeof p === "string" && p !== "");
  if (!list.length) return [];
  const paths = list.map((p) => {
    if (!p.startsWith("file://")) return p;
    try {
      return decodeURIComponent(new URL(p).pathname);
    } catch {
      return p;
    }
  });
  return paths.every((p) => /\.gguf$/i.test(p)) ? paths : null;
}

// Whether a catalogue row's size is a measured one: a row not checked
// against the model hub carries a size that was only estimated.
export function sizeIsKnown(entry) {
  return entry?.hubVerified !== false;
}
