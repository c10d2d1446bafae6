// The words of a turn's short lines, worked out from the message and what
// the page knows; the views in turn-lines.jsx draw them.
import { chatText as t } from "../strings/tables/chat.js";
import { chatBarText as bt } from "../strings/tables/chat-bar.js";
import { fill } from "../strings/language.js";

export const DOCUMENT_WAIT_MS = 2000;
const DOCUMENT_WAIT_CAP_S = 600;

const linkKeyOf = (ref) => (typeof ref?.provider === "string" && ref.provider.startsWith("link:") ? ref.provider.slice(5) : null);
const isCloudRef = (ref) => typeof ref?.provider === "string" && ref.provider.startsWith("cloud:");

// The name a model change shows: a paired computer's model, a server's
// model, or this device's model by its display name.
export function switchName(ref, modelName, devices = []) {
  const key = linkKeyOf(ref);
  if (key !== null) {
    const kind = devices.find((d) => d.key === key)?.kind;
    return `${fill(bt.myDevice, { device: bt.devices[kind] ?? bt.devices.computer })} · ${ref.model}`;
  }
  if (isCloudRef(ref)) return ref.label ? `${ref.label} · ${ref.model}` : ref.model;
  return modelName(ref?.model ?? "");
}

// Where a reply was written and, when here in place of a sleeping paired
// computer, why. `devices` are the paired devices; `thisName` is this
// device's own name.
export function houseLines(m, { devices, thisName }) {
  const lines = [];
  const kind = m.notice?.kind;
  if (kind === "house_asleep") {
    const name = (m.notice.text ?? "").trim();
    lines.push({ id: "house-asleep", text: name ? fill(t.houseAsleep, { name }) : t.houseAsleepAll });
  }
  if (kind === "web_offline") lines.push({ id: "web-offline", text: t.webOffline });
  if (devices.length && m.content) {
    const key = linkKeyOf(m.modelRef);
    const name = key !== null ? devices.find((d) => d.key === key)?.name ?? "" : thisName;
    if (name) lines.push({ id: "answered-by", text: fill(t.answeredBy, { name }) });
  }
  return lines;
}

// The document line: nothing before 2 s; then, when the reading tells its
// parts, the time each part took so far, rounded up, within 1 to 600 s.
export function documentWaitLine(elapsedMs, progress, readingMs) {
  if (!(elapsedMs >= DOCUMENT_WAIT_MS)) return null;
  const part = Number(progress?.part);
  if (part > 0 && Number(progress?.of) > 0 && readingMs > 0) {
    const seconds = Math.min(DOCUMENT_WAIT_CAP_S, Math.max(1, Math.ceil(readingMs / part / 1000)));
    return fill(t.documentFirstAbout, { seconds });
  }
  return t.documentFirst;
}
