// A chart block's description, read from JSON or from delimited text, and
// the numbers its drawing shows. Pure functions.
export const LIMITS = { labels: 48, datasets: 8, title: 120, label: 48 };

const TYPES = { bar: "bar", column: "bar", histogram: "bar", line: "line", area: "line", pie: "pie", donut: "donut", doughnut: "donut" };

export function cleanText(v, max) {
  const s = typeof v === "string" ? v : typeof v === "number" || typeof v === "boolean" ? String(v) : "";
  return s.replace(/\s+/g, " ").trim().slice(0, max);
}

// A number as written by people: "$1,200", "+3", "45%"; null when not one.
export function readNumber(v) {
  if (typeof v === "number") return Number.isFinite(v) ? v : null;
  if (typeof v !== "string") return null;
  const s = v.trim().replace(/^[$€£¥+]/, "").replace(/%$/, "").replace(/,(?=\d{3}(?:\D|$))/g, "");
  return /^[-+]?\d+(?:\.\d+)?$|^[-+]?\.\d+$/.test(s) ? Number(s) : null;
}

// Text that starts as JSON and ends inside a string or an open bracket.
export function looksUnfinished(text) {
  const s = String(text ?? "").trim();
  if (!s.startsWith("{") && !s.startsWith("[")) return false;
  let braces = 0;
  let brackets = 0;
  let inString = false;
  for (let i = 0; i < s.length; i += 1) {
    const c = s[i];
    if (inString) {
      if (c === "\\") i += 1;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === "{") braces += 1;
    else if (c === "}") braces -= 1;
    else if (c === "[") brackets += 1;
    else if (c === "]") brackets -= 1;
  }
  return inString || braces > 0 || brackets > 0;
}

const fail = (reason) => ({ ok: false, reason });

function titleOf(o) {
  if (typeof o.title === "string") return cleanText(o.title, LIMITS.title) || null;
  const opts = o.options && typeof o.options === "object" ? o.options : null;
  if (!opts) return null;
  if (typeof opts.title === "string") return cleanText(opts.title, LIMITS.title) || null;
  if (opts.title && typeof opts.title.text === "string") return cleanText(opts.title.text, LIMITS.title) || null;
  const t = opts.plugins?.title?.text;
  return typeof t === "string" ? cleanText(t, LIMITS.title) || null : null;
}

function fromJson(text) {
  let o;
  try {
    o = JSON.parse(text);
  } catch {
    return fail(looksUnfinished(text) ? "incomplete" : "invalid");
  }
  if (!o || typeof o !== "object" || Array.isArray(o)) return fail("invalid");
  const type = TYPES[String(o.type ?? "").toLowerCase()];
  if (!type) return fail("invalid");
  const data = o.data && typeof o.data === "object" && !Array.isArray(o.data) ? o.data : o;
  if (!Array.isArray(data.labels) || data.labels.length < 1 || data.labels.length > LIMITS.labels) return fail("invalid");
  const labels = data.labels.map((l, i) => cleanText(l, LIMITS.label) || `#${i + 1}`);
  const numbers = (list) => {
    if (!Array.isArray(list) || list.length === 0) return null;
    const out = labels.map((_, i) => readNumber(list[i]));
    return out.every((n) => n !== null) ? out : null;
  };
  let datasets;
  if (Array.isArray(data.datasets) && data.datasets.length) {
    datasets = [];
    for (const [i, d] of data.datasets.slice(0, LIMITS.datasets).entries()) {
      if (!d || typeof d !== "object") return fail("invalid");
      const values = numbers(d.data ?? d.values);
      if (!values) return fail("invalid");
      datasets.push({ label: cleanText(d.label ?? d.name, LIMITS.label) || `Series ${i + 1}`, data: values });
    }
  } else {
    const values = numbers(data.values);
    if (!values) return fail("invalid");
    datasets = [{ label: cleanText(data.label ?? data.series, LIMITS.label) || "Value", data: values }];
  }
  if ((type === "pie" || type === "donut") && !datasets[0].data.some((v) => v > 0)) return fail("invalid");
  return { ok: true, spec: { type, title: titleOf(o), labels, datasets, sourceFormat: "json" } };
}

function fields(line, sep) {
  const out = [];
  let cur = "";
  let quoted = false;
  for (let i = 0; i < line.length; i += 1) {
    const c = line[i];
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') { cur += '"'; i += 1; } else if (c === '"') quoted = false;
      else cur += c;
    } else if (c === '"') quoted = true;
    else if (c === sep) { out.push(cur.trim()); cur = ""; } else cur += c;
  }
  out.push(cur.trim());
  return out;
}

function fromDelimited(text, lang) {
  const lines = String(text).split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  if (lines.length < 3) return fail(lines.length === 2 ? "invalid" : "incomplete");
  const sep = lang === "tsv" || (lines[0].includes("\t") && !lines[0].includes(",")) ? "\t" : ",";
  const header = fields(lines[0], sep);
  if (header.length < 2) return fail("invalid");
  const rows = lines.slice(1, 1 + LIMITS.labels).map((l) => fields(l, sep));
  const labels = rows.map((r, i) => cleanText(r[0], LIMITS.label) || `#${i + 1}`);
  const datasets = [];
  for (let c = 1; c < header.length && datasets.length < LIMITS.datasets; c += 1) {
    const values = rows.map((r) => readNumber(r[c] ?? ""));
    if (values.every((v) => v !== null)) datasets.push({ label: cleanText(header[c], LIMITS.label) || `Series ${c}`, data: values });
  }
  if (!datasets.length) return fail("invalid");
  return { ok: true, spec: { type: "bar", title: null, labels, datasets, sourceFormat: "csv" } };
}

// { ok: true, spec } or { ok: false, reason: "empty" | "incomplete" | "invalid" }.
export function chartSpec(text, lang) {
  const s = String(text ?? "").trim();
  if (!s) return fail("empty");
  if (lang === "csv" || lang === "tsv") return fromDelimited(s, lang);
  if (s.startsWith("{")) return fromJson(s);
  if (lang === "chart" || lang === "chartjs") {
    const r = fromDelimited(s, lang);
    if (r.ok) return r;
    return fail(looksUnfinished(s) ? "incomplete" : "invalid");
  }
  return fail("invalid");
}

export function isChart(lang, text) {
  if (lang === "chart" || lang === "chartjs") return true;
  const s = String(text ?? "").trim();
  if (lang === "json" || lang === "") return s.startsWith("{") && chartSpec(s, lang).ok;
  if (lang === "csv" || lang === "tsv") return chartSpec(s, lang).ok;
  return false;
}

export function chartTitle(text, lang) {
  const r = chartSpec(text, lang);
  return r.ok ? r.spec.title : null;
}

const round2 = (v) => Math.round(v * 100) / 100;

export function valueLabel(v) {
  if (!Number.isFinite(v)) return "0";
  const a = Math.abs(v);
  if (a >= 1e6) return `${round2(v / 1e6)}M`;
  if (a >= 1e4) return `${round2(v / 1000)}k`;
  return String(round2(v));
}

// Ticks that hold 0 and the range, about four steps of 1, 2, 5 or 10 × 10^n.
export function ticks(min, max) {
  const lo = Math.min(0, min);
  const hi = Math.max(0, max);
  const range = hi - lo;
  if (!(range > 0)) return [0, 1];
  const raw = range / 4;
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw - 1e-12);
  const out = [];
  for (let v = Math.floor(lo / step) * step; v <= Math.ceil(hi / step) * step + step / 2 && out.length < 10; v += step) {
    out.push(Math.round(v * 1e6) / 1e6);
  }
  return out.length < 2 ? [lo, hi] : out;
}

// Which x labels are written: all up to 8, else every ⌈n/6⌉-th and the last.
export function shownLabels(count) {
  if (count <= 8) return [...Array(count).keys()];
  const every = Math.ceil(count / 6);
  const out = [];
  for (let i = 0; i < count; i += every) out.push(i);
  if (out[out.length - 1] !== count - 1) out.push(count - 1);
  return out;
}

export const shortLabel = (s) => (s.length > 10 ? `${s.slice(0, 9)}…` : s);
