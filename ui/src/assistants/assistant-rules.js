// The assistant editor's pure rules: drafts to and from the app's assistant
// record, the number fields' parsing and checks, and the prompt preview.
import { fill } from "../strings/language.js";

export const TEMPERATURE_MAX = 5;
export const NAME_MAX = 60;
export const EMOJI_MAX = 8;
export const EMOJI_PRESETS = ["✨", "✦", "★", "✎", "⌘", "⚡", "☀", "♫"];
// The params members the editor shows; the rest travel untouched.
const SHOWN = ["temperature", "topP", "maxTokens"];

export function emptyDraft() {
  return {
    id: "", builtIn: false, name: "", emoji: "", systemPrompt: "", modelId: "",
    temperature: "", topP: "", maxTokens: "", memory: true, toolsAllowed: [], hiddenParams: {},
  };
}

const numberText = (v) => (typeof v === "number" && Number.isFinite(v) ? String(v) : "");

export function draftFrom(a) {
  const params = a?.params && typeof a.params === "object" ? a.params : {};
  const hiddenParams = {};
  for (const [k, v] of Object.entries(params)) if (!SHOWN.includes(k)) hiddenParams[k] = v;
  const ref = a?.modelRef;
  let modelId = "";
  if (ref && typeof ref.model === "string") modelId = ref.provider === "local" ? ref.model : `${ref.provider}/${ref.model}`;
  return {
    id: a?.id ?? "", builtIn: a?.builtIn === true, name: a?.name ?? "", emoji: a?.emoji ?? "",
    systemPrompt: a?.systemPrompt ?? "", modelId,
    temperature: numberText(params.temperature), topP: numberText(params.topP), maxTokens: numberText(params.maxTokens),
    memory: a?.memory !== false, toolsAllowed: Array.isArray(a?.toolsAllowed) ? [...a.toolsAllowed] : [], hiddenParams,
  };
}

// Trimmed: empty is no value, a finite number is the value, anything else bad.
export function parseNumber(text) {
  const trimmed = String(text ?? "").trim();
  if (trimmed === "") return { empty: true };
  const n = Number(trimmed);
  return Number.isFinite(n) ? { value: n } : { bad: true };
}

function modelRefFrom(modelId) {
  const id = String(modelId ?? "").trim();
  if (!id) return null;
  if (id.startsWith("cloud:")) {
    const slash = id.indexOf("/");
    if (slash > 0) return { provider: id.slice(0, slash), model: id.slice(slash + 1) };
  }
  return { provider: "local", model: id };
}

export function assistantFrom(d) {
  const params = { ...d.hiddenParams };
  for (const key of SHOWN) {
    const n = parseNumber(d[key]);
    if ("value" in n) params[key] = n.value;
    else delete params[key];
  }
  return {
    id: d.id, name: d.name.trim(), emoji: d.emoji.trim(), systemPrompt: d.systemPrompt, modelRef: modelRefFrom(d.modelId),
    params, memory: d.memory, toolsAllowed: [...d.toolsAllowed], builtIn: d.builtIn,
  };
}

// One text per invalid field; an empty object when the draft can be saved.
export function validateDraft(d, t) {
  const errors = {};
  if (!d.name.trim()) errors.name = t.nameNeeded;
  const temp = parseNumber(d.temperature);
  if (temp.bad || temp.value < 0 || temp.value > TEMPERATURE_MAX) errors.temperature = fill(t.temperatureRange, { max: TEMPERATURE_MAX });
  const topP = parseNumber(d.topP);
  if (topP.bad || topP.value < 0 || topP.value > 1) errors.topP = t.topPRange;
  const max = parseNumber(d.maxTokens);
  if (max.bad || ("value" in max && (!Number.isInteger(max.value) || max.value < 1))) errors.maxTokens = t.maxTokensRange;
  return errors;
}

export function previewPrompt(systemPrompt, memory, t) {
  const system = String(systemPrompt ?? "").trim();
  const empty = system === "";
  return {
    system, empty,
    words: empty ? 0 : system.split(/\s+/).length,
    approxTokens: Math.ceil(system.length / 4),
    memoryNote: memory ? t.memoryNote : null,
  };
}

// "Built in" or "Yours", then whether memory is on.
export function metaLine(a, t) {
  return `${a.builtIn ? t.builtIn : t.yours} · ${t.memoryWord} ${a.memory ? t.on : t.off}`;
}

export function avatarOf(a) {
  const emoji = String(a?.emoji ?? "").trim();
  if (emoji) return emoji;
  const first = [...String(a?.name ?? "").trim()][0];
  return first ? first.toUpperCase() : "";
}

// The effect hint of a tool; the web tools say they connect to the web.
export function toolHint(tool, t) {
  if (tool.name === "web_search" || tool.name === "fetch_page") return t.toolWeb;
  return t.toolEffects[tool.effect] ?? t.toolEffects.write;
}

// The model choices: "Automatic", the installed models (and a stored local
// one that is gone), then, when there are servers or the stored model is on
// one, the servers' models grouped apart.
export function modelChoices({ models = [], servers = [], stored = "", nameOf = (m) => m.id, t }) {
  const local = [{ value: "", label: t.automatic }];
  for (const m of models) local.push({ value: m.id, label: nameOf(m) });
  const onServer = stored.startsWith("cloud:");
  if (stored && !onServer && !models.some((m) => m.id === stored)) local.push({ value: stored, label: fill(t.notInstalled, { name: stored }) });
  const remote = [];
  for (const s of servers) {
    for (const model of Array.isArray(s.models) ? s.models : []) {
      remote.push({ value: `cloud:${s.id}/${model}`, label: `${s.label || s.id} · ${model}` });
    }
  }
  if (onServer && !remote.some((o) => o.value === stored)) {
    const slash = stored.indexOf("/");
    const id = stored.slice("cloud:".length, slash > 0 ? slash : undefined);
    const server = servers.find((s) => s.id === id);
    const label = `${server?.label || id} · ${slash > 0 ? stored.slice(slash + 1) : ""}`;
    remote.push({ value: stored, label: fill(t.notAvailable, { label }), disabled: true });
  }
  if (!servers.length && !onServer) return { groups: null, options: local };
  return { groups: [{ label: t.onThisDevice, options: local }, { label: t.yourServers, options: remote }], options: [...local, ...remote] };
}
