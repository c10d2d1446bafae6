// The model picker's rows (this device's models, a paired computer's and the
// person's own servers), how they are grouped, the state of the chosen model
// and the pill's short name. Two models stored under one name are told apart
// by their detail or their quantisation.
import { fill } from "../strings/language.js";
import { parseServerRef, serverLabel } from "../servers/server-refs.js";
import { displayName, formatSize } from "../models/names.js";
import { KEYS, read, write } from "../state/storage.js";
import { isRemoteKey } from "./reply.js";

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
// opts: defaultId, defaultName, selected (the chosen key), preparing (the
// name of a model on its way), memoryId (the model recommended for memory),
// thisDevice, desktop (a too-big model may stream from storage there).
export function localOptions(models, t, opts = {}) {
  const { defaultId = null, defaultName = null, selected = "", preparing = null, memoryId = null, thisDevice = "", desktop = true } = opts;
  const list = Array.isArray(models) ? models : [];
  const counts = new Map();
  for (const m of list) counts.set(m.name, (counts.get(m.name) ?? 0) + 1);
  const rows = [list.length
    ? { value: "", label: t.defaultModel, meta: defaultName ? ` · ${defaultName}` : "", disabled: false }
    : { value: "", label: preparing || t.noModelInstalled, meta: "", disabled: true }];
  for (const m of list) {
    let label = displayName(m);
    if (counts.get(m.name) > 1) {
      const extra = distinguisher(m);
      if (extra) label = `${label} · ${extra}`;
    }
    const name = label;
    const streams = desktop && m.storageStreaming === true;
    if (m.fit === "tight") label += ` ${t.tightFit}`;
    else if (m.fit === "tooBig" && streams) label += ` ${t.tooBig}`;
    if (memoryId && m.id === memoryId) label += ` ${t.forMemory}`;
    const parts = [];
    const size = Number(m.totalSizeBytes) > 0 ? m.totalSizeBytes : m.sizeBytes;
    if (Number(size) > 0) parts.push(formatSize(size));
    if (SPEED[m.speed]) parts.push(t.speedWords[SPEED[m.speed]]);
    if (m.id === defaultId || m.isDefault) parts.push(t.isDefault);
    const meta = parts.length ? ` · ${parts.join(" · ")}` : "";
    if (m.runsHere === false) rows.push({ value: m.id, label: fill(t.doesntRun, { label }), meta, disabled: true });
    else if (m.fit === "tooBig" && !streams) rows.push({ value: m.id, label: fill(t.tooBigHere, { name, thisDevice }), meta, disabled: true });
    else rows.push({ value: m.id, label, meta, disabled: false });
  }
  if (selected && !isRemote(selected) && !list.some((m) => m.id === selected)) {
    rows.push({ value: selected, label: fill(t.notInstalled, { name: formatId(selected) }), meta: "", disabled: true });
  }
  return rows;
}

// An id shown to a person: a hub id by its file's name.
export function formatId(id) {
  const text = String(id ?? "");
  if (text.startsWith("hf--")) return text.slice(text.lastIndexOf("--") + 2).replace(/\.(gguf|safetensors)$/i, "");
  return text;
}

const isRemote = (key) => /^(cloud|link):/.test(String(key ?? ""));
const DEVICES = ["phone", "tablet", "computer"];

// The servers a chat can use now: none while local only is on, and none
// that is switched off or whose token was refused.
export function usableServers(providers, localOnly) {
  if (localOnly) return [];
  return (Array.isArray(providers) ? providers : []).filter((p) => p && p.enabled !== false && p.tokenState !== "rejected");
}

// The rows of the person's servers: the assistant's model first, then every
// model of every usable server, then a chosen one that cannot be used.
export function serverOptions(providers, t, { localOnly = false, assistantKey = null, selected = "" } = {}) {
  const rows = [];
  const usable = usableServers(providers, localOnly);
  const byKey = new Map();
  for (const p of usable) for (const model of p.models ?? []) byKey.set(`cloud:${p.id}/${model}`, { p, model });
  if (assistantKey && byKey.has(assistantKey)) {
    rows.push({ value: assistantKey, label: fill(t.assistantDefault, { model: byKey.get(assistantKey).model }), group: t.yourServers, disabled: false });
  }
  for (const [key, { p, model }] of byKey) {
    if (key !== assistantKey) rows.push({ value: key, label: `${p.label} · ${model}`, group: t.yourServers, disabled: false });
  }
  const gone = byKey.has(selected) ? null : parseServerRef(selected);
  if (gone) {
    const label = serverLabel(Array.isArray(providers) ? providers : [], selected);
    rows.push({ value: selected, label: fill(t.serverGone, { label, model: gone.model }), group: t.yourServers, disabled: true });
  }
  return rows;
}

// devices: [{key, name, kind ("phone", "tablet", "computer"), reachable,
// problem, models: [{id, name}]}] as `link_models` answers them (`id` is
// read where `key` is absent).
export function deviceOptions(devices, t, { selected = "" } = {}) {
  const rows = [];
  const listed = new Set();
  for (const d of Array.isArray(devices) ? devices : []) {
    const kind = DEVICES.includes(d?.kind) ? d.kind : "computer";
    const device = t.devices[kind];
    if (!d.reachable) {
      rows.push({ value: `link:${d.key ?? d.id}`, label: `${d.name}: ${d.problem || fill(t.notReachable, { device })}`, disabled: true });
      continue;
    }
    const group = fill(t.myDevice, { device });
    for (const m of d.models ?? []) {
      const value = `link:${d.key ?? d.id}/${m.id}`;
      listed.add(value);
      rows.push({ value, label: `${group}: ${m.name ?? m.id}`, group, disabled: false });
    }
  }
  if (selected.startsWith("link:") && !listed.has(selected)) {
    const device = t.devices.computer;
    const model = selected.slice(selected.indexOf("/") + 1) || selected.slice(5);
    rows.push({ value: selected, label: `${fill(t.myDevice, { device })}: ${model} · ${fill(t.notReachable, { device })}`, disabled: true });
  }
  return rows;
}

// This device's rows take the group "On this device" only when others exist.
export function assembleOptions(local, devices, servers, t) {
  if (!devices.length && !servers.length) return local;
  return [...local.map((r) => ({ ...r, group: t.onThisDevice })), ...devices, ...servers];
}

// Rows grouped for display: [{title (or null), rows: [{...row, index}]}].
// systemIds: the ids of built-in models.
export function groupOptions(options, t, systemIds = new Set()) {
  const keyed = options.map((row, index) => {
    let title = row.group ?? null;
    if (systemIds.has(row.value) && (!title || title === t.onThisDevice)) title = t.builtIn;
    return { row: { ...row, index }, title };
  });
  const titles = new Set(keyed.map((k) => k.title));
  const named = [...titles].some((x) => x !== null && x !== t.builtIn);
  if (named || titles.size > 1) for (const k of keyed) if (k.title === null) k.title = t.onThisDevice;
  const groups = [];
  for (const { row, title } of keyed) {
    let group = groups.find((g) => g.title === title);
    if (!group) groups.push((group = { title, rows: [] }));
    group.rows.push(row);
  }
  return groups;
}

// The model name of a model id, from the lists the page holds, else the
// name remembered for it, else one made from the id.
const LOCAL_HEX = /^local-[0-9a-f]{8,}$/i;
export function modelNameOf(id, lists, t, storage) {
  for (const list of lists) {
    const m = (Array.isArray(list) ? list : []).find((x) => x?.id === id);
    if (!m) continue;
    const name = displayName(m);
    if (!LOCAL_HEX.test(name) && !LOCAL_HEX.test(String(m.name ?? ""))) {
      const stored = storedNames(storage);
      if (stored[id] !== name) {
        stored[id] = name;
        write(KEYS.modelDisplayNames, JSON.stringify(stored), storage);
      }
    }
    return name;
  }
  const stored = storedNames(storage)[id];
  if (typeof stored === "string" && stored.trim()) return stored;
  if (LOCAL_HEX.test(String(id))) return t.localModel;
  return formatId(id);
}

function storedNames(storage) {
  try {
    const parsed = JSON.parse(read(KEYS.modelDisplayNames, storage) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

// "loaded", "notLoaded" or "none"; a model on a server or another device
// is loaded there, not here, so it has no state to show.
export function modelState(key, engine) {
  if (!key || isRemoteKey(key)) return "none";
  return engine?.type === "ready" && engine.model === key ? "loaded" : "notLoaded";
}

export function shortName(label) {
  return String(label ?? "").replace(/\s*\((built[ -]in|recommended[^)]*)\)\s*$/i, "");
}
