// The on-device details in words: speed, time to first token, the token
// counts, load time and the share of usable memory the model takes. Pure
// functions; telemetry-hud.jsx draws them.
import { chatText as t } from "../strings/tables/chat.js";
import { fill } from "../strings/language.js";
import { formatSize } from "../models/names.js";

const LIVE_MIN_CHUNKS = 2;
const LIVE_MIN_MS = 200;

const known = (v) => typeof v === "number" && Number.isFinite(v) && v > 0;

// Speed with one decimal below 100, whole above.
export function speedText(tps) {
  if (!known(tps)) return null;
  return fill(t.speed, { tps: tps < 100 ? tps.toFixed(1) : String(Math.round(tps)) });
}
const sizeOf = (bytes) => formatSize(bytes).replace(/\.0 /, " ");

export function timeText(ms) {
  return ms < 100 ? fill(t.unitMs, { n: Math.round(ms) }) : fill(t.unitS, { n: (ms / 1000).toFixed(1) });
}

// facts: {tps, ttftMs, completion, prompt, loadMs, sizeBytes, usableRam,
// tight}. Answers the texts in their order and the memory meter.
export function hudView(f) {
  const speed = speedText(f.tps);
  const ttft = known(f.ttftMs) ? fill(t.hudTtft, { value: timeText(f.ttftMs) }) : null;
  const tokens = known(f.completion) ? fill(t.tokens, { n: f.completion }) : null;
  const prompt = known(f.prompt) ? fill(t.hudPrompt, { n: f.prompt }) : null;
  const load = known(f.loadMs) ? fill(t.hudLoad, { value: timeText(f.loadMs) }) : null;
  const used = known(f.sizeBytes) ? sizeOf(f.sizeBytes) : null;
  const usable = known(f.usableRam) ? sizeOf(f.usableRam) : null;
  const memory = used && usable ? fill(t.hudRam, { used, usable }) : used ? fill(t.hudRamUsed, { used }) : usable ? fill(t.hudRamUsable, { usable }) : null;
  const meter = used && usable ? {
    percent: Math.min(100, Math.max(1, Math.round((f.sizeBytes / f.usableRam) * 100))),
    label: fill(t.hudMeter, { used, usable }),
    tight: !!f.tight,
  } : null;
  return { speed, rest: [ttft, tokens, prompt, load].filter(Boolean), memory, meter, collapsed: [speed, ttft, tokens, memory].find(Boolean) ?? t.hudLive, any: !!(speed || ttft || tokens) };
}

// The Models library's memory line: the loaded model, else the default,
// else the first installed; nothing without a size or the usable memory.
export function ramHudView({ installed, engine, defaultModel, usableRam, nameOf }) {
  const list = Array.isArray(installed) ? installed : [];
  const loadedId = engine?.type === "ready" ? engine.model : null;
  const model = list.find((m) => m.id === loadedId) ?? list.find((m) => m.id === defaultModel) ?? list[0] ?? null;
  const { sizeBytes, tight } = modelFacts(model?.id, list, engine);
  if (!model || !known(sizeBytes) || !known(usableRam)) return null;
  const used = sizeOf(sizeBytes);
  const usable = sizeOf(usableRam);
  const loaded = model.id === loadedId;
  const percent = Math.min(100, Math.max(1, Math.round((sizeBytes / usableRam) * 100)));
  return {
    loaded,
    line: fill(loaded ? t.ramHudLoaded : t.ramHudLine, { name: nameOf(model), used, usable }),
    percent,
    percentText: fill(t.ramHudPercent, { n: percent }),
    label: fill(t.hudMeter, { used, usable }),
    tight,
  };
}

// The size and tightness of the model a reply ran on.
export function modelFacts(modelId, installed, engine) {
  const id = modelId || (engine?.type === "ready" || engine?.type === "starting" ? engine.model : null);
  const m = (Array.isArray(installed) ? installed : []).find((x) => x?.id === id);
  const size = Number(m?.totalSizeBytes) > 0 ? Number(m.totalSizeBytes) : Number(m?.sizeBytes);
  return { sizeBytes: size > 0 ? size : null, tight: !!engine?.memoryTight || m?.fit === "tight" || m?.fit === "tooBig" };
}

// The running reply's facts: the usage event's, else measured on the page.
export function liveFacts(usage, clocks, nowMs) {
  let tps = usage?.tps ?? null;
  if (!known(tps) && clocks.firstTokenAt !== null && clocks.chunks >= LIVE_MIN_CHUNKS && nowMs - clocks.firstTokenAt >= LIVE_MIN_MS) {
    tps = clocks.chunks / ((nowMs - clocks.firstTokenAt) / 1000);
  }
  return {
    tps,
    ttftMs: usage?.ttftMs ?? clocks.firstOutputMs,
    completion: usage?.completion ?? (clocks.chunks || null),
    prompt: usage?.prompt ?? null,
    loadMs: usage?.loadMs ?? null,
  };
}
