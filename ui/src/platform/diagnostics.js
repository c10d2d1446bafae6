// Client diagnostics: while the person has them on, a short in-memory trace
// of command calls, screen changes and uncaught errors. Every text is
// scrubbed first: no tokens, no home-folder names, no query strings.
import { signal } from "@preact/signals";
import { KEYS, read, write, remove } from "../state/storage.js";

export const RING_SIZE = 400;
const SUMMARY_MAX = 180;

export const diagnosticsOn = signal(read(KEYS.detailedDiagnostics) === "1");
export const ringVersion = signal(0);
let ring = [];

function bump() {
  ringVersion.value = ringVersion.peek() + 1;
}

export function setDiagnosticsOn(on) {
  if (on) write(KEYS.detailedDiagnostics, "1");
  else remove(KEYS.detailedDiagnostics);
  diagnosticsOn.value = !!on;
  if (on) {
    ring = [];
    record("diag", "detailed diagnostics enabled");
  } else {
    ring = [];
    bump();
  }
}

// Vendor key forms: a two-letter prefix and a hyphen ("sk-", "pk-", "rk-");
// a code host's three letters and an underscore ("ghp_", "gho_", "ghu_",
// "ghs_", "ghr_", "glp_"); a cloud API key's four letters ("AIza", "AKIA",
// "ASIA").
const SECRET_PATTERNS = [
  /bearer\s+[A-Za-z0-9._-]+/gi,
  /\b(?:sk|pk|rk)-[A-Za-z0-9_-]{8,}/gi,
  /\b(?:ghp|gho|ghu|ghs|ghr|glp)_[A-Za-z0-9_]{8,}/gi,
  /\b(?:AIza|AKIA|ASIA)[A-Za-z0-9_-]{10,}/gi,
  /\b(?:api[_-]?key|token|password|secret)\s*[=:]\s*\S+/gi,
];

export function scrub(text, limit = 140) {
  let s = String(text ?? "");
  for (const pattern of SECRET_PATTERNS) s = s.replace(pattern, "[redacted]");
  s = s.replace(/\/(?:Users|home)\/[^/\s]+/g, "[path]");
  s = s.replace(/[A-Za-z]:\\Users\\[^\\\s]+/g, "[path]");
  s = s.replace(/\?[^\s)]*/g, "");
  s = s.replace(/\s+/g, " ").trim();
  if (s.length > limit) s = s.slice(0, limit - 1) + "…";
  return s;
}

const WORD = /^[A-Za-z0-9_.-]{1,48}$/;

export function errorName(error) {
  if (error && typeof error === "object") {
    for (const field of ["kind", "code"]) {
      if (typeof error[field] === "string" && WORD.test(error[field])) return error[field];
    }
    if (typeof error.name === "string" && WORD.test(error.name) && error.name !== "Error") return error.name;
    if (typeof error.message === "string" && error.message.trim() !== "") return scrub(error.message, 80);
    return "unknown";
  }
  if (typeof error === "string" && error.trim() !== "") return scrub(error, 80);
  return "unknown";
}

export function stackLine(stack) {
  if (typeof stack !== "string") return null;
  const lines = stack.split("\n").map((l) => l.trim()).filter((l) => l !== "");
  if (!lines.length) return null;
  const line = lines.find((l) => l.startsWith("at ") || l.includes("@")) ?? lines[0];
  return scrub(line, 100);
}

export function record(kind, text, now = new Date()) {
  try {
    let summary = String(text ?? "").replace(/[\r\n\t]/g, " ").replace(/\s+/g, " ").trim();
    if (summary.length > SUMMARY_MAX) summary = summary.slice(0, SUMMARY_MAX);
    if (summary === "") return;
    if (ring.length >= RING_SIZE) ring.shift();
    ring.push({ ts: now.toISOString(), kind, summary });
    bump();
  } catch {
    // Recording never throws.
  }
}

export function recordCall(command, ms, outcome, error) {
  if (!diagnosticsOn.peek()) return;
  let text = `${command} ${outcome} ${Math.max(0, Math.round(ms))}ms`;
  if (outcome === "err") text += ` err=${scrub(errorName(error), 80)}`;
  record("ipc", text);
}

export function recordError(source, error, stack) {
  if (!diagnosticsOn.peek()) return;
  const line = stackLine(stack);
  record("error", `${source}: ${errorName(error)}${line ? ` | ${line}` : ""}`);
}

export function recordView(name) {
  if (!diagnosticsOn.peek()) return;
  record("nav", `view=${scrub(name, 64)}`);
}

export function traceEntries() {
  return ring.slice();
}

export function traceLines() {
  return ring
    .slice()
    .reverse()
    .map((e) => `${e.ts} · ${e.kind.toUpperCase()} · ${e.summary}`);
}

export function clearTrace() {
  ring = [];
  bump();
}

function systemName(ua, platform, touchPoints) {
  const android = /Android\s*([0-9.]+)?/i.exec(ua);
  if (android) return android[1] ? `Android ${android[1]}` : "Android";
  const ios = /(?:iPhone|iPad|iPod).*?OS (\d+)[_.](\d+)/.exec(ua);
  if (ios) return `iOS ${ios[1]}.${ios[2]}`;
  if (/iPhone|iPad|iPod/.test(ua)) return "iOS";
  if (/Mac/.test(platform) && touchPoints > 1) return "iOS";
  if (/Mac/.test(platform) || /Mac OS X/.test(ua)) return "macOS";
  if (/Win/.test(platform) || /Windows/.test(ua)) return "Windows";
  return "Linux";
}

export function snapshot(options = {}, env = {}) {
  const nav = env.navigator ?? (typeof navigator === "undefined" ? {} : navigator);
  const win = env.window ?? (typeof window === "undefined" ? {} : window);
  const kind = env.deviceKind ?? "computer";
  const lang = env.language ?? "en";
  const version = String(options.version ?? "").trim() || "0.1.0";
  const sha = String(options.buildSha ?? "").trim();
  const now = options.now instanceof Date ? options.now : new Date(options.now ?? Date.now());
  const w = Number(win.innerWidth) || 0;
  const h = Number(win.innerHeight) || 0;
  const ratio = Number(win.devicePixelRatio) || 1;
  const viewport = w > 0 && h > 0 ? `${w}x${h} @${Number(ratio.toFixed(2))}x` : "n/a";
  const memory = [];
  const heap = win.performance?.memory;
  if (heap && Number(heap.usedJSHeapSize) > 0) {
    let text = `JS heap ${Math.round(heap.usedJSHeapSize / 1048576)} MB`;
    if (Number(heap.jsHeapSizeLimit) > 0) text += ` / ${Math.round(heap.jsHeapSizeLimit / 1048576)} MB`;
    memory.push(text);
  }
  if (Number(options.totalRamBytes) > 0) memory.push(`Device RAM ${(options.totalRamBytes / 1024 ** 3).toFixed(1)} GB`);
  return [
    "=== Tolvar Diagnostic Snapshot ===",
    `Version: Public Beta ${version}${sha ? ` (${sha})` : ""}`,
    `Timestamp: ${now.toISOString()}`,
    `Platform: ${systemName(String(nav.userAgent ?? ""), String(nav.platform ?? ""), Number(nav.maxTouchPoints) || 0)} (${kind})`,
    `Viewport: ${viewport}`,
    `Locale: ${lang}`,
    `Active model: ${String(options.activeModelId ?? "").trim() || "none"} (${String(options.engineStatus ?? "").trim() || "stopped"})`,
    `Memory: ${memory.length ? memory.join(", ") : "n/a"}`,
    `Detailed diagnostics: ${diagnosticsOn.peek() ? "on" : "off"}`,
  ];
}

export function report(appLogLines, options = {}, env = {}) {
  const lines = snapshot(options, env);
  if (diagnosticsOn.peek()) {
    const trace = traceLines();
    lines.push("", `=== Client Trace (${trace.length} entries) ===`);
    if (trace.length) lines.push(...trace);
    else lines.push("(no trace entries yet)");
  }
  lines.push("", "=== App Log ===");
  if (Array.isArray(appLogLines) && appLogLines.length) lines.push(...appLogLines);
  else lines.push("(no app log lines)");
  return lines.join("\n");
}

export function reportFileName(now = new Date()) {
  const p = (n, w = 2) => String(n).padStart(w, "0");
  return `tolvar-diagnostics-${p(now.getUTCFullYear(), 4)}${p(now.getUTCMonth() + 1)}${p(now.getUTCDate())}-` +
    `${p(now.getUTCHours())}${p(now.getUTCMinutes())}${p(now.getUTCSeconds())}.txt`;
}
