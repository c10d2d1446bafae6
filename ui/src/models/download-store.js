// The download store: every model download's record, kept current from the
// app's events, with the actions on one download. Events are newer than
// replies: a reply is applied only when no event for its id came meanwhile.
import { signal } from "@preact/signals";
import { modelsClient } from "../ipc/client.js";
import { fill } from "../strings/language.js";

const ACTIVE = ["queued", "running", "paused", "verifying"];
const RANK = { running: 0, verifying: 1, queued: 2, paused: 3, failed: 4, cancelled: 5, done: 6 };

export const isActive = (record) => ACTIVE.includes(record?.state);

// Still on its way: active, or lost to the network with tries still to come
// (the app starts it again itself as the network comes back).
export const isUnderWay = (record) => isActive(record) || (!!networkTries(record) && !networkTries(record).ranOut);

export function orderedDownloads(records) {
  return Object.values(records).sort((a, b) => (RANK[a.state] ?? 7) - (RANK[b.state] ?? 7) || String(a.modelId).localeCompare(String(b.modelId)));
}

export function createDownloadStore(client) {
  const s = { records: signal({}), errors: signal({}), listError: signal(null) };
  const held = new Set();
  const eventCounts = new Map();
  const onDone = new Set();
  let subscribed = false;

  s.apply = (record, fromEvent = false) => {
    if (!record || record.id === undefined) return;
    if (fromEvent && record.state === "running" && held.has(record.id)) return;
    const before = s.records.peek()[record.id];
    s.records.value = { ...s.records.peek(), [record.id]: record };
    if (record.state === "paused" || record.state === "cancelled") held.add(record.id);
    else held.delete(record.id);
    if (record.state === "done" && before?.state !== "done") for (const fn of [...onDone]) fn(record);
  };

  s.subscribe = async () => {
    if (subscribed) return;
    subscribed = true;
    const channel = client.channel();
    channel.onmessage = (record) => {
      if (record?.id !== undefined) eventCounts.set(record.id, (eventCounts.get(record.id) ?? 0) + 1);
      s.apply(record, true);
    };
    try {
      await client.call("downloads_events", { onEvent: channel });
      const list = await client.call("downloads_list", {});
      for (const record of Array.isArray(list) ? list : []) if (!eventCounts.has(record.id)) s.apply(record);
      s.listError.value = null;
    } catch (error) {
      s.listError.value = typeof error === "string" ? error : error?.message ?? error?.kind ?? "error";
    }
  };

  // Answers the record, or false after storing the failure for the id.
  s.act = async (command, modelId, args = { modelId }) => {
    s.errors.value = { ...s.errors.peek(), [modelId]: null };
    const seen = eventCounts.get(modelId) ?? 0;
    try {
      const record = await client.call(command, args);
      if (record && (eventCounts.get(record.id) ?? 0) === seen) s.apply(record);
      return record ?? true;
    } catch (error) {
      s.errors.value = { ...s.errors.peek(), [modelId]: error };
      return false;
    }
  };

  // One start at a time for a model: a second press while the first is
  // still asked for (its consent, its first answer) joins it.
  const starting = new Map();
  s.starting = signal(new Set());
  s.start = (modelId) => {
    if (starting.has(modelId)) return starting.get(modelId);
    const asked = s.act("downloads_start", modelId).finally(() => {
      starting.delete(modelId);
      s.starting.value = new Set(starting.keys());
    });
    starting.set(modelId, asked);
    s.starting.value = new Set(starting.keys());
    return asked;
  };
  s.clear = (id) => {
    const { [id]: _gone, ...rest } = s.records.peek();
    s.records.value = rest;
  };
  s.forModel = (modelId) => Object.values(s.records.value).find((r) => r.modelId === modelId) ?? null;
  s.whenDone = (fn) => {
    onDone.add(fn);
    return () => onDone.delete(fn);
  };
  return s;
}

let shared = null;
export function downloadStore() {
  if (!shared) shared = createDownloadStore(modelsClient);
  return shared;
}

// What the first run and the chat's setup card say about the setup
// model's download.
export function setupStatus(record, online = true) {
  if (!record || !(isActive(record) || record.state === "failed")) return null;
  if (record.state === "failed") {
    if (record.failure === "network") {
      const started = Number(record.received) > 0;
      if (online) return { status: started ? "no_connection" : "no_start" };
      return { status: started ? "no_network" : "offline" };
    }
    if (record.failure === "disk_full" || record.failure === "space_ran_out") return { status: "stopped", reason: "disk" };
    if (record.failure === "checksum_mismatch") return { status: "stopped", reason: "check" };
    return { status: "stopped" };
  }
  if (record.waitingFor === "wifi") return { status: "wifi" };
  if (record.state === "queued" && !online) return { status: "offline" };
  const total = Number(record.total);
  const percent = total > 0 ? Math.min(100, Math.max(0, Math.round((Number(record.received) || 0) / total * 100))) : 0;
  return { status: "downloading", paused: record.state === "paused", verifying: record.state === "verifying", percent };
}

// A download that failed on the network is tried again as the network comes
// back, a few times at most: in words, the try to come or that the tries ran
// out; null for any other record. `texts` holds networkTry and networkStopped.
export function networkTryText(record, texts) {
  const tries = networkTries(record);
  if (!tries) return null;
  return tries.ranOut ? fill(texts.networkStopped, { of: tries.of }) : fill(texts.networkTry, { n: tries.made + 1, of: tries.of });
}

// The tries of a download lost to the network, or null for any other record.
export function networkTries(record) {
  if (record?.state !== "failed" || record.failure !== "network") return null;
  const of = Number(record.maxTries) || 0;
  if (of <= 0) return null;
  const made = Math.max(1, Number(record.tries) || 0);
  return { made, of, ranOut: made >= of };
}
