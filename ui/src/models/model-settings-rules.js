// The rules of a model's settings page and its speed test, as pure
// functions: the context bounds, the defaults, the linked choices, what
// blocks a save, the recorded runs and their summary line. One rule: the
// largest context offered is the one the model was trained with; the
// catalogue's recommendation only names the comfortable limit.

export const CONTEXT_CHOICES = [4096, 8192, 16384, 32768, 131072];
export const CACHE_TYPES = ["f16", "q8_0", "q4_0"];
export const MAX_LAYERS = 999;
export const MAX_RUNS = 10;

const whole = (v) => typeof v === "number" && Number.isInteger(v);
const positive = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : null);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function backendOf(value) {
  return value === "gpu" || value === "cpu" ? value : "auto";
}

export function engineOf(value) {
  return value === "gguf" ? "gguf" : "auto";
}

// hardware null means the facts are not known yet, which is not "no GPU".
export function hasGpu(hardware) {
  return !hardware || hardware.gpu != null || hardware.unifiedMemory === true;
}

export function defaultLayers(hardware, entry) {
  if (!hasGpu(hardware)) return 0;
  const recommended = Number(entry?.recommendedGpuLayers);
  return Number.isFinite(recommended) && entry?.recommendedGpuLayers != null ? clamp(Math.round(recommended), 0, MAX_LAYERS) : MAX_LAYERS;
}

export function contextBounds({ ctxTrain, saved, recommended }) {
  const trained = positive(ctxTrain) ?? positive(saved) ?? 0;
  const max = Math.max(1024, trained);
  const min = Math.min(2048, max);
  const rec = positive(recommended);
  return { min, max, estimate: rec === null ? null : Math.min(rec, max) };
}

// The settings as the page works on them, from the command's reply.
export function pageSettings(reply, { hardware, entry, mobile = false }) {
  const layers = defaultLayers(hardware, entry);
  const savedLayers = reply.gpuLayers;
  return {
    ctxSize: reply.ctxSize,
    gpuLayers: !hasGpu(hardware) ? 0 : whole(savedLayers) && savedLayers >= 0 && savedLayers <= MAX_LAYERS ? savedLayers : layers,
    flashAttn: reply.flashAttn !== false,
    cacheType: CACHE_TYPES.includes(reply.cacheType) ? reply.cacheType : "f16",
    threads: whole(reply.threads) && reply.threads >= 1 ? reply.threads : null,
    spec: reply.spec === "ngram" ? "ngram" : "off",
    storageStreaming: mobile ? false : reply.storageStreaming === true,
  };
}

export function defaultSettings({ bounds, recommended, saved, layers }) {
  const ctx = positive(recommended) ?? positive(saved) ?? bounds.max;
  return {
    ctxSize: clamp(ctx, bounds.min, bounds.max),
    gpuLayers: layers,
    flashAttn: true,
    cacheType: "f16",
    threads: null,
    spec: "off",
    storageStreaming: false,
  };
}

// 4 cores when unknown; the choices after Auto, reaching the core count:
// from 8 cores a quarter, a half, three quarters and all of them.
export function threadChoices(cores) {
  const n = Math.max(1, Math.floor(positive(cores) ?? 4));
  let list;
  if (n >= 8) list = [1, 2, 3, 4].map((q) => Math.floor((n * q) / 4));
  else if (n >= 6) list = [2, 4, 6];
  else if (n >= 4) list = [2, 3, 4];
  else list = [1, n];
  return [null, ...new Set(list)];
}

export function contextChoices(current, bounds) {
  const values = CONTEXT_CHOICES.includes(current) || !positive(current) ? CONTEXT_CHOICES : [...CONTEXT_CHOICES, current].sort((a, b) => a - b);
  return values.map((value) => ({ value, disabled: value < bounds.min || value > bounds.max }));
}

// The linked choices: a compressed cache needs flash attention, and the
// CPU backend runs without layers on the graphics chip.
export function chooseCache(draft, cacheType) {
  return { ...draft, cacheType, flashAttn: cacheType === "f16" ? draft.flashAttn : true };
}

export function chooseFlash(draft, on) {
  return { ...draft, flashAttn: on, cacheType: on ? draft.cacheType : "f16" };
}

export function chooseBackend(draft, from, to, layers) {
  if (to === "cpu") return { ...draft, gpuLayers: 0, flashAttn: false, cacheType: "f16" };
  if (from === "cpu") return { ...draft, gpuLayers: draft.gpuLayers === 0 ? layers : draft.gpuLayers, flashAttn: true };
  return draft;
}

// Message keys by field; any entry blocks saving.
export function problems(draft, { bounds, cores, gpu = true, mobile = false }) {
  const out = {};
  if (!whole(draft.ctxSize) || draft.ctxSize < bounds.min || draft.ctxSize > bounds.max) out.ctxSize = "ctxRange";
  if (gpu && (!whole(draft.gpuLayers) || draft.gpuLayers < 0 || draft.gpuLayers > MAX_LAYERS)) out.gpuLayers = "layersRange";
  const top = Math.max(1, Math.floor(positive(cores) ?? 1));
  if (draft.threads !== null && (!whole(draft.threads) || draft.threads < 1 || draft.threads > top)) out.threads = "threadsRange";
  if (draft.cacheType !== "f16" && !draft.flashAttn) out.cacheType = "cacheNeedsFlash";
  if (mobile && draft.storageStreaming) out.storageStreaming = "streamingDesktop";
  return out;
}

const FIELDS = ["ctxSize", "gpuLayers", "flashAttn", "cacheType", "threads", "spec", "storageStreaming"];
export const sameSettings = (a, b) => !!a && !!b && FIELDS.every((k) => a[k] === b[k]);

export function changed(page) {
  return !sameSettings(page.saved, page.draft) || page.engine.saved !== page.engine.draft || page.backend.saved !== page.backend.draft;
}

export function resettable(page) {
  return !sameSettings(page.draft, page.defaults) || page.engine.draft !== "auto" || page.backend.draft !== "auto";
}

// "Use" on a recorded run: its settings fitted to this page.
export function applyRun(run, { bounds, mobile = false }) {
  const backend = backendOf(run.backend);
  const cpu = backend === "cpu";
  const flashAttn = cpu ? false : run.flashAttn !== false;
  const layers = Number(run.gpuLayers);
  return {
    backend,
    settings: {
      ctxSize: clamp(Math.round(positive(run.ctxSize) ?? bounds.max), bounds.min, bounds.max),
      gpuLayers: cpu ? 0 : Number.isFinite(layers) ? clamp(Math.round(layers), 0, MAX_LAYERS) : MAX_LAYERS,
      flashAttn,
      cacheType: flashAttn && CACHE_TYPES.includes(run.cacheType) ? run.cacheType : "f16",
      threads: whole(run.threads) && run.threads >= 1 ? run.threads : null,
      spec: run.spec === "ngram" ? "ngram" : "off",
      storageStreaming: mobile ? false : run.storageStreaming === true,
    },
  };
}

// Stored runs, newest first; an entry without a string id or numeric
// speeds is dropped.
export function readRuns(raw) {
  let list;
  try {
    list = JSON.parse(raw ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list.filter((r) => r && typeof r.id === "string" && typeof r.genTps === "number" && typeof r.promptTps === "number").slice(0, MAX_RUNS);
}

export function recordRun(runs, run) {
  return [run, ...runs.filter((r) => r.id !== run.id)].slice(0, MAX_RUNS);
}

export function runId(now, random = Math.random) {
  let tail = "";
  for (let i = 0; i < 5; i += 1) tail += Math.floor(random() * 36).toString(36);
  return `run-${now}-${tail}`;
}

const ctxWord = (n) => (n >= 1024 ? `${Math.round(n / 1024)}K` : String(n));

export function runSummary(run) {
  const backend = run.backend === "cpu" ? "CPU" : run.backend === "gpu" ? "GPU" : "Auto";
  const tail = run.backend === "cpu" ? (run.threads ? `${run.threads}T` : "Auto") : `GPU ${run.gpuLayers}`;
  return [backend, ctxWord(run.ctxSize), `KV ${String(run.cacheType).toUpperCase()}`, tail].join(" · ");
}

// A finished test as a recorded run, from its result and the page's draft.
export function buildRun({ modelId, result, draft, backend, ctxTrain, durationSec, now, random }) {
  const cpu = backend === "cpu";
  const run = {
    id: runId(now, random),
    modelId,
    recordedAt: now,
    durationSec,
    genTps: Number(result.genTps) || 0,
    promptTps: Number(result.promptTps) || 0,
    ttftMs: Number.isFinite(Number(result.ttftMs)) ? Number(result.ttftMs) : null,
    backend,
    ctxSize: draft?.ctxSize ?? (positive(ctxTrain) ?? 4096),
    cacheType: draft?.cacheType ?? "f16",
    gpuLayers: cpu ? 0 : draft?.gpuLayers ?? MAX_LAYERS,
    threads: draft?.threads ?? null,
    flashAttn: cpu ? false : draft?.flashAttn ?? true,
    spec: draft?.spec ?? "off",
    storageStreaming: draft?.storageStreaming === true,
  };
  return { ...run, summary: runSummary(run) };
}

// The speed test's progress while it measures: 12 % up to 92 %, paced
// over at least four seconds.
export function testProgress(previous, elapsedMs, durationSec) {
  const span = Math.max(durationSec * 1000, 4000);
  return Math.min(92, Math.max(previous, Math.round(12 + (elapsedMs / span) * 80)));
}
