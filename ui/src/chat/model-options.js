// The model picker's rows for this device's models, the state of the chosen
// model and the pill's short name. Two models stored under one name are told
// apart by their detail or their quantisation.
import { fill } from "../strings/language.js";
import { displayName, formatSize } from "../models/names.js";

const QUANT = /^(I?Q\d[A-Z0-9_]*|F16|BF16|F32)$/;

// "hf--owner--repo--file-Q4_K_M.gguf" → "Q4_K_M".
export function quantOfId(id) {
  const text = String(id ?? "");
  if (!text.startsWith("hf--")) return "";
  const last = text.slice(text.lastIndexOf("--") + 2).replace(/\.gguf$/i, "");
  const pieces = last.split(/[-.]/);
  for (let i = pieces.length - 1; i >= 0; i -= 1) {
    const piece = pieces[i].toUpperCase();
    if (QUANT.test(piece)) return piece;
  }
  return "";
}

function distinguisher(model) {
  const detail = String(model.detail ?? "");
  const cut = detail.indexOf(" · ");
  if (cut >= 0 && detail.slice(cut + 3).trim()) return detail.slice(cut + 3).trim();
  return quantOfId(model.id);
}

const SPEED = { fast: "fast", medium: "usable", slow: "slow" };

// Rows: {value, label, meta, disabled}; the first row is the default model.
export function localOptions(models, t, { defaultId = null, defaultName = null } = {}) {
  const list = Array.isArray(models) ? models : [];
  const counts = new Map();
  for (const m of list) counts.set(m.name, (counts.get(m.name) ?? 0) + 1);
  const rows = [{ value: "", label: list.length ? t.defaultModel : t.noModelInstalled, meta: defaultName ? ` · ${defaultName}` : "", disabled: !list.length }];
  for (const m of list) {
    let label = displayName(m);
    if (counts.get(m.name) > 1) {
      const extra = distinguisher(m);
      if (extra) label = `${label} · ${extra}`;
    }
    if (m.fit === "tight") label += ` ${t.tightFit}`;
    else if (m.fit === "tooBig") label += ` ${t.tooBig}`;
    const parts = [];
    const size = Number(m.totalSizeBytes) > 0 ? m.totalSizeBytes : m.sizeBytes;
    if (Number(size) > 0) parts.push(formatSize(size));
    if (SPEED[m.speed]) parts.push(t.speedWords[SPEED[m.speed]]);
    if (m.id === defaultId || m.isDefault) parts.push(t.isDefault);
    const runs = m.runsHere !== false;
    rows.push({ value: m.id, label: runs ? label : fill(t.doesntRun, { label }), meta: parts.length ? ` · ${parts.join(" · ")}` : "", disabled: !runs });
  }
  return rows;
}

// "loaded", "notLoaded" or "none".
export function modelState(key, engine) {
  if (!key) return "none";
  return engine?.type === "ready" && engine.model === key ? "loaded" : "notLoaded";
}

export function shortName(label) {
  return String(label ?? "").replace(/\s*\((built[ -]in|recommended[^)]*)\)\s*$/i, "");
}
