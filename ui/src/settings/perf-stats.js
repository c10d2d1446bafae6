// The local performance statistics: every finished reply of a model on
// this device, kept in the web view's local storage and never sent
// anywhere, with the summaries the performance section shows. One rule: a
// reset remembers the ids it cleared, so a reply is never counted twice.
// At most 500 turns are kept; older ones live on only in the totals.

import { compactCount } from "../strings/formats.js";

export const MAX_TURNS = 500;
export const MAX_DISMISSED = 1000;

export function emptyStats() {
  return { version: 1, turns: [], voiceTurns: [], archivedTokensOut: 0, archivedTurns: 0, warmEvents: 0, hotEvents: 0, dismissedIds: [] };
}

const count = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
const wholeOr0 = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Math.round(Number(v)) : 0);

export function readStats(raw) {
  let value;
  try {
    value = JSON.parse(raw ?? "null");
  } catch {
    return emptyStats();
  }
  if (!value || value.version !== 1 || !Array.isArray(value.turns)) return emptyStats();
  const dismissed = [...new Set((Array.isArray(value.dismissedIds) ? value.dismissedIds : []).filter((id) => typeof id === "string"))].slice(-MAX_DISMISSED);
  const gone = new Set(dismissed);
  const seen = new Set();
  const turns = value.turns.filter((t) => {
    if (!t || typeof t.id !== "string" || !t.id || typeof t.modelId !== "string" || !t.modelId) return false;
    if (gone.has(t.id) || seen.has(t.id)) return false;
    seen.add(t.id);
    return true;
  });
  const voiceTurns = (Array.isArray(value.voiceTurns) ? value.voiceTurns : [])
    .filter((v) => v && typeof v.id === "string" && typeof v.sttEngine === "string" && v.sttEngine);
  return {
    version: 1, turns, voiceTurns, dismissedIds: dismissed,
    archivedTokensOut: count(value.archivedTokensOut), archivedTurns: count(value.archivedTurns),
    warmEvents: count(value.warmEvents), hotEvents: count(value.hotEvents),
  };
}

// A finished reply as a turn, or null when it is not a local model's or
// carries no figure at all.
export function turnOf(message, timing = null, { name = null, now = Date.now() } = {}) {
  const ref = message?.modelRef;
  if (!message?.id || message.role !== "assistant" || ref?.provider !== "local" || !ref.model) return null;
  const text = String(message.content ?? "");
  let tokensOut = wholeOr0(message.tokensOut);
  if (!tokensOut && timing && text) tokensOut = Math.max(1, Math.ceil(text.length / 4));
  const ttftRaw = message.ttftMs ?? timing?.ttftMs ?? null;
  const ttftMs = Number.isFinite(Number(ttftRaw)) && ttftRaw !== null && Number(ttftRaw) >= 0 ? Number(ttftRaw) : null;
  let tps = Number(message.tps) > 0 ? Number(message.tps) : null;
  if (tps === null && timing && tokensOut > 0) {
    const fromFirst = timing.firstTokenAt != null ? timing.finishedAt - timing.firstTokenAt : 0;
    const fromStart = timing.startedAt != null ? timing.finishedAt - timing.startedAt : 0;
    const ms = fromFirst >= 50 ? fromFirst : fromStart > 0 ? Math.max(50, fromStart) : 0;
    if (ms > 0) tps = Math.round((tokensOut / (ms / 1000)) * 10) / 10;
  }
  if (tps === null && ttftMs === null && tokensOut === 0) return null;
  return { id: message.id, modelId: ref.model, modelName: name ?? undefined, tps, ttftMs, tokensOut, tokensIn: wholeOr0(message.tokensIn), recordedAt: now };
}

// The statistics with one more turn (the same object when it is skipped).
export function addTurn(stats, turn) {
  if (!turn || stats.dismissedIds.includes(turn.id) || stats.turns.some((t) => t.id === turn.id)) return stats;
  const turns = [...stats.turns, turn];
  let { archivedTokensOut, archivedTurns } = stats;
  while (turns.length > MAX_TURNS) {
    const old = turns.shift();
    archivedTokensOut += old.tokensOut;
    archivedTurns += 1;
  }
  return { ...stats, turns, archivedTokensOut, archivedTurns };
}

export const MAX_VOICE_TURNS = 200;

// One voice turn (a dictation or a live turn); the same object when it
// carries no time at all.
export function addVoiceTurn(stats, engine, sttMs, firstSentenceMs, totalTurnMs, { now = Date.now(), random = Math.random } = {}) {
  const ms = (v) => (v === null || v === undefined || !Number.isFinite(Number(v)) || Number(v) < 0 ? null : Math.round(Number(v)));
  const times = { sttMs: ms(sttMs), firstSentenceMs: ms(firstSentenceMs), totalTurnMs: ms(totalTurnMs) };
  if (times.sttMs === null && times.firstSentenceMs === null && times.totalTurnMs === null) return stats;
  const name = String(engine ?? "").trim();
  const id = `v-${now}-${random().toString(36).slice(2, 8).padEnd(6, "0")}`;
  const turn = { id, sttEngine: name || "unknown", ...times, recordedAt: now };
  return { ...stats, voiceTurns: [...stats.voiceTurns, turn].slice(-MAX_VOICE_TURNS) };
}

// The voice turns' summary: how many, the last one's engine, and the median
// and mean of each of the three times.
export function voiceSummary(stats) {
  const turns = stats.voiceTurns;
  const of = (key) => {
    const values = turns.map((t) => t[key]).filter((v) => v !== null && Number.isFinite(v));
    return { median: median(values), mean: mean(values) };
  };
  return { count: turns.length, engine: turns.length ? turns[turns.length - 1].sttEngine : null, stt: of("sttMs"), first: of("firstSentenceMs"), total: of("totalTurnMs") };
}

export function resetStats(stats, openIds = []) {
  const dismissedIds = [...new Set([...stats.dismissedIds, ...stats.turns.map((t) => t.id), ...openIds])].slice(-MAX_DISMISSED);
  return { ...emptyStats(), dismissedIds };
}

export function median(values) {
  const list = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (!list.length) return null;
  const mid = Math.floor(list.length / 2);
  return list.length % 2 ? list[mid] : (list[mid - 1] + list[mid]) / 2;
}

const mean = (values) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : null);

// benches: installed models' speed tests ({id, name, bench}), which count
// for a model without turns.
export function summarize(stats, benches = []) {
  const byModel = new Map();
  for (const t of stats.turns) {
    const m = byModel.get(t.modelId) ?? { modelId: t.modelId, name: t.modelName ?? t.modelId, speeds: [], ttfts: [], tokens: 0, turns: 0, bench: null };
    if (t.tps > 0) m.speeds.push(t.tps);
    if (t.ttftMs !== null && t.ttftMs >= 0) m.ttfts.push(t.ttftMs);
    m.tokens += t.tokensOut;
    m.turns += 1;
    if (t.modelName) m.name = t.modelName;
    byModel.set(t.modelId, m);
  }
  for (const b of benches) {
    if (!(Number(b?.bench?.genTps) > 0)) continue;
    const m = byModel.get(b.id) ?? { modelId: b.id, name: b.name ?? b.id, speeds: [], ttfts: [], tokens: 0, turns: 0, bench: null };
    m.bench = b.bench;
    byModel.set(b.id, m);
  }
  const models = [...byModel.values()].map((m) => ({
    modelId: m.modelId, name: m.name, tokens: m.tokens, turns: m.turns,
    avgTps: mean(m.speeds) ?? (m.bench ? Number(m.bench.genTps) : null),
    medianTtft: median(m.ttfts) ?? (m.bench && Number.isFinite(Number(m.bench.ttftMs)) ? Number(m.bench.ttftMs) : null),
    source: m.turns && m.bench ? "mixed" : m.turns ? "turns" : "bench",
  })).sort((a, b) => (b.avgTps ?? -1) - (a.avgTps ?? -1) || b.turns - a.turns);
  const speeds = stats.turns.map((t) => t.tps).filter((v) => v > 0);
  const ttfts = stats.turns.map((t) => t.ttftMs).filter((v) => v !== null && v >= 0);
  const benchOnly = models.filter((m) => m.source === "bench");
  return {
    avgTps: mean(speeds) ?? mean(benchOnly.map((m) => m.avgTps).filter((v) => v !== null)),
    fromBench: !speeds.length && benchOnly.length > 0,
    medianTtft: median(ttfts) ?? median(benchOnly.map((m) => m.medianTtft).filter((v) => v !== null)),
    tokens: stats.archivedTokensOut + stats.turns.reduce((a, t) => a + t.tokensOut, 0),
    turns: stats.archivedTurns + stats.turns.length,
    models,
  };
}

export function speedText(v) {
  if (v === null || !Number.isFinite(v)) return "-";
  return v >= 100 ? String(Math.round(v)) : v.toFixed(1);
}

export function ttftText(ms) {
  if (ms === null || !Number.isFinite(ms)) return { value: "-", unit: "" };
  return ms >= 1000 ? { value: (ms / 1000).toFixed(2), unit: "s" } : { value: String(Math.round(ms)), unit: "ms" };
}

export const tokensText = (n, lang) => compactCount(n, lang);
