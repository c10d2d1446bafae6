// How every models view writes a model: its size, its shown name and its
// speed label. Pure functions; the stores feed them.
import { isSystemModel } from "./slow-default.js";
import { figure } from "./format.js";

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

export function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return "unknown size";
  if (n >= 1000 * MIB) return figure(`${n >= 10 * GIB ? Math.round(n / GIB) : (n / GIB).toFixed(1)} GB`);
  if (n >= MIB) return figure(`${Math.round(n / MIB)} MB`);
  if (n >= 1024) return figure(`${Math.round(n / 1024)} KB`);
  return figure(`${Math.round(n)} B`);
}

// What a model takes on disk, its projector counted: the size every view
// shows and what removing it frees.
export function modelBytes(model) {
  const total = Number(model?.totalSizeBytes ?? model?.total_size_bytes);
  if (total > 0) return total;
  return Number(model?.sizeBytes ?? model?.size_bytes ?? model?.size) || 0;
}

export function downloadPercent(record) {
  const total = Number(record?.total);
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((Number(record.received) || 0) / total * 100)));
}

// The name a model is shown by: the one core gives every model view
// ("displayName"), else its name or id as they came.
export function displayName(model) {
  return String(model?.displayName || model?.name || model?.id || "");
}

// "runs_well", "slow", "too_big" or null. cached is the app's
// model_speed_label reply for the model, when one came.
export function speedLabel(model, cached = null) {
  if (!model || isSystemModel(model)) return null;
  let label;
  if (model.fit === "tooBig") label = "too_big";
  else if (model.bench && Number.isFinite(Number(model.bench.genTps))) label = Number(model.bench.genTps) >= 8 ? "runs_well" : "slow";
  else if (model.speed) label = model.speed === "slow" ? "slow" : "runs_well";
  else label = cached?.label ?? null;
  if (label === "too_big" && (model.fit === "fits" || model.fit === "tight")) return "slow";
  return label;
}

// A picture-only model: sees images, but neither uses tools nor reasons.
const pictureOnly = (e) => !!e.vision && !e.tools && !e.reasoning;

function slowOrBig(entry, cached) {
  const label = speedLabel(entry, cached) ?? (entry.speedGuess === "slower" ? "slow" : null);
  return label === "slow" || label === "too_big";
}

// The setup tiers: each catalogue entry carrying a setup pick, or without
// any, the first suggested entry as "balanced".
export function setupTiers(catalogue) {
  const list = Array.isArray(catalogue) ? catalogue : [];
  const picked = ["lighter", "balanced", "more_capable"].map((tier) => list.find((e) => e.setupPick === tier)).filter(Boolean)
    .map((entry) => ({ tier: entry.setupPick, entry }));
  if (picked.length) return picked;
  const suggested = list.filter((e) => Number.isFinite(e.suggestedRank)).sort((a, b) => a.suggestedRank - b.suggestedRank);
  return suggested.length ? [{ tier: "balanced", entry: suggested[0] }] : [];
}

// The entry the first run offers first: of the balanced pick and the
// lighter one, the first that is not picture-only and not slow or too big.
export function recommendedEntry(catalogue, labels = {}) {
  const list = Array.isArray(catalogue) ? catalogue : [];
  const suggested = list.filter((e) => Number.isFinite(e.suggestedRank)).sort((a, b) => a.suggestedRank - b.suggestedRank);
  const balanced = list.find((e) => e.setupPick === "balanced") ?? suggested[0];
  const lighter = list.find((e) => e.setupPick === "lighter");
  for (const entry of [balanced, lighter]) {
    if (entry && !pictureOnly(entry) && !slowOrBig(entry, labels[entry.id])) return entry;
  }
  return null;
}

// The choice a model step starts with.
export function preselect({ choice = null, systemModel = null, catalogue = [], labels = {} }) {
  if (choice) return choice;
  if (systemModel) return systemModel.id;
  return recommendedEntry(catalogue, labels)?.id ?? null;
}

// A licence that limits use asks once before its download.
export function needsLicence(entry) {
  if (!entry) return false;
  if (entry.nonCommercial) return true;
  return !/^(apache|mit|bsd|isc)/i.test(String(entry.licence ?? ""));
}

const visionOnly = (entry) => !!entry && pictureOnly(entry);

// The one card offered when every model of the person's own only sees
// images: the recommended pick when it is open, else a balanced or lighter
// one that is not vision-only and runs well enough.
export function addChatModelPick(own, catalogue, recommendedId) {
  if (!own.length) return null;
  const byId = new Map(catalogue.map((e) => [e.id, e]));
  if (!own.every((m) => visionOnly(byId.get(m.id)))) return null;
  const open = catalogue.filter((e) => Number.isFinite(e.suggestedRank) && !e.installed && !visionOnly(e));
  const recommended = open.find((e) => e.id === recommendedId);
  if (recommended) return recommended;
  const runs = (e) => !["slow", "too_big"].includes(speedLabel(e));
  const balanced = catalogue.find((e) => e.setupPick === "balanced") ?? catalogue[0];
  const lighter = catalogue.find((e) => e.setupPick === "lighter");
  return [balanced, lighter].find((e) => e && !visionOnly(e) && runs(e)) ?? null;
}
