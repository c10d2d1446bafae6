// What the model pill shows besides the model's name: the activity under
// way (a download of a model, or the engine starting), the effort and the
// tooltip.
import { fill } from "../strings/language.js";

const pct = (d) => Math.max(0, Math.min(100, d.total > 0 ? Math.floor((100 * d.received) / d.total) : 0));

// null, or {kind "downloading" | "verifying" | "loading", name, pct, text, downloadId}.
// A download whose consent question is still waiting and that received
// nothing has not begun.
export function activityOf({ downloads = [], consentAsksAbout = null, engine = {}, nameOf = (id) => id }, t) {
  const active = downloads.find((d) => d.state === "running" || d.state === "verifying") ?? downloads.find((d) => d.state === "queued");
  const held = active && consentAsksAbout === active.modelId && !(active.received > 0);
  if (active && !held) {
    const kind = active.state === "verifying" ? "verifying" : "downloading";
    const name = active.name || nameOf(active.modelId);
    const p = kind === "verifying" ? 100 : pct(active);
    return { kind, name, pct: p, downloadId: active.modelId, text: fill(kind === "verifying" ? t.verifying : t.downloading, { name, pct: p }) };
  }
  if (engine?.type === "starting") {
    const name = nameOf(engine.model ?? "");
    return { kind: "loading", name, pct: null, text: fill(t.loadingName, { name }) };
  }
  return null;
}

export function pillTitle({ activity, deferredName, label }, t) {
  if (activity) return activity.text;
  if (deferredName) return fill(t.answersNext, { name: deferredName });
  return label;
}
