// The rail's model chip: which model it names, its state line and its dot,
// by the first rule that applies.
import { fill } from "../strings/language.js";

export function modelChip({ downloads = [], consentAsksAbout = null, engine = {}, status = null, remote = null, installed = null, names = {} }, t) {
  const active = downloads.find((d) => d.state === "running" || d.state === "verifying") ?? downloads.find((d) => d.state === "queued");
  const pct = (d) => (d.total > 0 ? Math.floor((100 * d.received) / d.total) : 0);
  const held = active && consentAsksAbout === active.modelId && !(active.received > 0) && active.state !== "verifying";
  if (active && !held) return { name: active.name ?? names[active.modelId] ?? active.modelId, state: fill(t.downloading, { pct: pct(active) }), dot: "busy" };
  if (engine.type === "starting") return { name: (engine.model && (names[engine.model] ?? engine.model)) || t.models, state: t.loading, dot: "busy" };
  if (status?.kind === "error") return { name: t.models, state: t.needsLook, dot: "error" };
  if (status?.kind === "downloading") return { name: status.name ?? t.models, state: fill(t.downloading, { pct: status.pct ?? 0 }), dot: "busy" };
  if (remote) return { name: remote.name, state: t.remoteReady, dot: "ready" };
  // Ready only while the engine holds it, as the chat's model pill says.
  if (installed) return { name: installed.name, state: engine.type === "ready" && engine.model === installed.id ? t.localReady : t.localNotLoaded, dot: "ready" };
  if (status?.kind === "ready") return { name: status.name ?? t.models, state: t.localReady, dot: "ready" };
  return { name: t.noModel, state: t.chooseModel, dot: "warn" };
}

export function chipLabel(chip, t) {
  return fill(t.chipName, { name: chip.name, state: chip.state });
}

// Counts on the rail: the number, or "99+" above 99; nothing below 1.
export function countText(n) {
  if (!(n >= 1)) return null;
  return n > 99 ? "99+" : String(n);
}
