// The performance section's readings: the heat level of one reading and
// the one shown beside the chat's notice, the memory a loaded model takes,
// the smaller model to switch to, and the speed chart's rows. Pure
// functions; the section feeds them.
import { isSystemModel } from "../models/slow-default.js";

export const HEAT_LIMIT_MS = 4000;

export function heatReading(reply) {
  if (reply === "critical") return "hot";
  if (reply === "serious") return "warm";
  return ["none", "nominal", "fair"].includes(reply) ? "cool" : "unavailable";
}

// The statistics with a move into warm or hot counted (the same object otherwise).
export function noteHeat(stats, before, after) {
  if (after === before || (after !== "warm" && after !== "hot")) return stats;
  return after === "warm" ? { ...stats, warmEvents: stats.warmEvents + 1 } : { ...stats, hotEvents: stats.hotEvents + 1 };
}

// notice: the chat's heat notice ({kind, paused}) or null; reading: this
// section's last level.
export function shownLevel(notice, reading) {
  if (notice?.kind === "critical") return { level: "hot", paused: !!notice.paused };
  if (reading === "hot") return { level: "hot", paused: false };
  if (notice?.kind === "serious" || reading === "warm") return { level: "warm", paused: false };
  return { level: reading === "cool" ? "cool" : "unavailable", paused: false };
}

const loadedId = (engine) => (engine?.type === "ready" || engine?.type === "starting" ? engine.model ?? null : null);

// null without a usable-memory figure.
export function headroom(hardware, engine, installed = []) {
  const usable = Number(hardware?.usableRam);
  if (!(usable > 0)) return null;
  const id = loadedId(engine);
  const model = id ? installed.find((m) => m.id === id) ?? null : null;
  const size = Number(model?.sizeBytes) > 0 ? Number(model.sizeBytes) : 0;
  const used = id ? Math.min(usable, size) : 0;
  const pct = Math.min(100, Math.max(0, Math.round((used / usable) * 100)));
  const tight = (engine?.type === "ready" && engine.memoryTight === true) || (!!id && pct >= 85);
  return { usable, used, pct, tight, loaded: id ? { id, size, model } : null };
}

const sizeOf = (m) => (Number(m?.sizeBytes) > 0 ? Number(m.sizeBytes) : null);

// The model a warm or tight device could move to, or null. models: the
// installed list, else the chat's.
export function smallerModel({ engine, chosen = null, defaultModel = null, previous = null, models = [] }) {
  const loaded = loadedId(engine);
  const currentId = loaded ?? chosen ?? defaultModel;
  if (!currentId) return null;
  const current = models.find((m) => m.id === currentId) ?? { id: currentId };
  if (isSystemModel(current)) return null;
  const limit = sizeOf(current);
  const fits = (m) => m && m.runsHere !== false && m.fit !== "tooBig"
    && (!isSystemModel(m) || m.systemAvailability === undefined || m.systemAvailability === "ready")
    && m.id !== loaded && m.id !== currentId && (limit === null || sizeOf(m) === null || sizeOf(m) < limit);
  const before = models.find((m) => m.id === previous);
  if (fits(before)) return before;
  const candidates = models.filter(fits).sort((a, b) => (sizeOf(a) ?? Infinity) - (sizeOf(b) ?? Infinity));
  return candidates[0] ?? null;
}

export const CHART = {
  wide: { row: 36, track: 192, minBar: 6 },
  phone: { row: 52, width: 300, track: 284, minBar: 8 },
};

export const chartName = (name) => (name.length > 22 ? `${name.slice(0, 21)}…` : name);

// Rows of the per-model speed chart: models without a speed are left out;
// each bar is its share of the fastest, at least 4 % and never under the
// layout's least width.
export function chartRows(models, { loaded = null, phone = false } = {}) {
  const shape = phone ? CHART.phone : CHART.wide;
  const measured = models.filter((m) => m.avgTps !== null && m.avgTps > 0);
  const fastest = Math.max(0, ...measured.map((m) => m.avgTps));
  return measured.map((m, i) => {
    const share = Math.max(4, (m.avgTps / fastest) * 100);
    return {
      modelId: m.modelId, name: chartName(m.name), tps: m.avgTps, share, y: i * shape.row,
      width: Math.max(shape.minBar, Math.round((share / 100) * shape.track)), loaded: m.modelId === loaded,
    };
  });
}
