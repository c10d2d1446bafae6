// The companion models: the memory-search model (polled while it prepares)
// and the passage-order model, each read with its own sequence number so
// only the newest answer is kept.
import { signal } from "@preact/signals";
import { fill } from "../strings/language.js";

export const MEMORY_SEARCH_ID = "nomic-embed-text-v1.5";
export const PASSAGE_ORDER_ID = "bge-reranker-v2-m3";
export const POLL_MS = 3000;

const REFUSED = "The download address was refused.";
const BLOCKED = "Connections are blocked in the Network settings, so nothing was sent.";

const busyStates = new Set(["starting", "preparing"]);
const unreadyStates = new Set(["notInstalled", "missing", "starting", "preparing", "failed"]);
export const isReady = (status) => !!status && !unreadyStates.has(status.state);

// The row's one action, first that applies. `download` is the store record.
export function memoryRowAction(status, download) {
  const state = download?.state;
  if (state === "verifying") return { kind: "none" };
  if (state === "paused") return { kind: "paused" };
  if (state === "running" || state === "queued") return { kind: "active" };
  if (status.state === "missing") return { kind: "downloadAgain" };
  const failed = state === "failed";
  if ((failed && (download.error === REFUSED || download.error === BLOCKED)) || (status.state === "notInstalled" && !failed))
    return { kind: "download" };
  if (failed || status.state === "failed") return { kind: "retry", clear: failed ? "clear" : "remove" };
  if (status.installed) return { kind: "remove" };
  return { kind: "download" };
}

// The polite status line, or null where the section says nothing.
export function memoryStatusLine(status, download, t) {
  const state = download?.state;
  if (state === "verifying") return t.msVerifying;
  if (state === "running" || state === "queued") return t.msDownloading;
  if (state === "failed" || ["notInstalled", "missing", "failed"].includes(status.state)) return null;
  const counts = { indexed: status.indexed ?? 0, total: status.total ?? 0 };
  if (status.repaired) return fill(t.msRepaired, counts);
  if (status.state === "preparing") return fill(t.msPreparing, counts);
  if (status.state === "starting") return t.msStarting;
  if (!(counts.total > 0)) return t.msReadyEmpty;
  return fill(t.msReady, counts);
}

export function createCompanions(client, timers = globalThis) {
  const s = {
    memory: signal({ kind: "loading" }),
    removing: signal(false),
    removeError: signal(null),
    reranker: signal({ kind: "loading" }),
    rerankerRemoving: signal(false),
    rerankerError: signal(null),
  };
  let memorySeq = 0;
  let rerankerSeq = 0;
  let poll = null;
  const stopPoll = () => {
    if (poll !== null) timers.clearTimeout(poll);
    poll = null;
  };

  s.readMemory = async () => {
    const seq = ++memorySeq;
    stopPoll();
    try {
      const value = await client.call("memory_search_model_status", {});
      if (seq !== memorySeq) return;
      s.memory.value = { kind: "ready", value };
      if (busyStates.has(value?.state)) poll = timers.setTimeout(() => s.readMemory(), POLL_MS);
    } catch (error) {
      if (seq !== memorySeq) return;
      // A failing later read keeps the last good value.
      if (s.memory.peek().kind !== "ready") s.memory.value = { kind: "error", error };
    }
  };

  s.removeMemory = async () => {
    if (s.removing.peek()) return;
    s.removing.value = true;
    s.removeError.value = null;
    try {
      await client.call("memory_search_model_remove", {});
    } catch (error) {
      s.removeError.value = error;
    }
    s.removing.value = false;
    await s.readMemory();
  };

  s.readReranker = async () => {
    const seq = ++rerankerSeq;
    try {
      const value = await client.call("knowledge_reranker_status", {});
      if (seq === rerankerSeq) s.reranker.value = { kind: "ready", value };
    } catch (error) {
      if (seq === rerankerSeq && s.reranker.peek().kind !== "ready") s.reranker.value = { kind: "error", error };
    }
  };

  s.removeReranker = async () => {
    if (s.rerankerRemoving.peek()) return;
    s.rerankerRemoving.value = true;
    s.rerankerError.value = null;
    try {
      await client.call("models_delete", { id: PASSAGE_ORDER_ID });
    } catch (error) {
      s.rerankerError.value = error;
    }
    s.rerankerRemoving.value = false;
    await s.readReranker();
  };

  s.readAll = () => Promise.all([s.readMemory(), s.readReranker()]);
  s.stop = stopPoll;
  return s;
}
