// The companion models: the memory-search model (polled while it prepares)
// and the passage-order model, each read with its own sequence number so
// only the newest answer is kept.
import { signal } from "@preact/signals";
import { fill } from "../strings/language.js";
import { optional } from "../ipc/client.js";
import { recordStopText } from "./download-words.js";

export const MEMORY_SEARCH_ID = "nomic-embed-text-v1.5";
export const PASSAGE_ORDER_ID = "bge-reranker-v2-m3";
export const POLL_MS = 3000;
export const FAST_EMBEDDING_ID = "fast";

const busyStates = new Set(["starting", "preparing"]);
const unreadyStates = new Set(["notInstalled", "missing", "starting", "preparing", "failed"]);
export const isReady = (status) => !!status && !unreadyStates.has(status.state);

// Knowledge search follows the memory-search model while its file is there,
// and the word-based embedding otherwise.
export const embeddingFor = (status) => (status?.installed && status.state !== "missing" ? MEMORY_SEARCH_ID : FAST_EMBEDDING_ID);

// The row's one action, first that applies. `download` is the store record.
export function memoryRowAction(status, download) {
  const state = download?.state;
  if (state === "verifying") return { kind: "none" };
  if (state === "paused") return { kind: "paused" };
  if (state === "running" || state === "queued") return { kind: "active" };
  if (status.state === "missing") return { kind: "downloadAgain" };
  const failed = state === "failed";
  // Refused or blocked, nothing was fetched: downloading is the way on.
  if ((failed && (download.failure === "refused" || download.failure === "blocked")) || (status.state === "notInstalled" && !failed))
    return { kind: "download" };
  if (failed || status.state === "failed") return { kind: "retry", clear: failed ? "clear" : "remove" };
  if (status.installed) return { kind: "remove" };
  return { kind: "download" };
}

// The line under the row for a failed download, or null when it did not fail.
export function memoryDownloadError(download) {
  return recordStopText(download);
}

// The polite status line, or null where the section says nothing.
export function memoryStatusLine(status, download, t) {
  const state = download?.state;
  if (state === "verifying") return t.msVerifying;
  if (state === "running" || state === "queued") return t.msDownloading;
  if (state === "failed" || ["notInstalled", "missing", "failed"].includes(status.state)) return null;
  // Texts refused as too long never get a vector, so they are not waited for.
  const counts = { indexed: status.indexed ?? 0, total: Math.max(0, (status.total ?? 0) - (status.tooLong ?? 0)) };
  if (status.repaired) return fill(t.msRepaired, counts);
  if (status.state === "preparing") return fill(t.msPreparing, counts);
  if (status.state === "starting") return t.msStarting;
  if (!(counts.total > 0)) return t.msReadyEmpty;
  return fill(t.msReady, counts);
}

// The alert of a model that failed, by what stopped its last pass.
export function memoryFailedLine(status, t) {
  if (status.state !== "failed") return null;
  return status.problemKind === "stopped" ? t.msStopped : t.msFailed;
}

// The line for texts the model refused as too long, or null when there are none.
export function memoryTooLongLine(status, t) {
  const n = status.tooLong ?? 0;
  if (!(n > 0) || ["notInstalled", "missing"].includes(status.state)) return null;
  return n === 1 ? t.msTooLongOne : fill(t.msTooLongMany, { n });
}

export function createCompanions(client, timers = globalThis) {
  const s = {
    memory: signal({ kind: "loading" }),
    removing: signal(false),
    removeError: signal(null),
    reranker: signal({ kind: "loading" }),
    rerankerRemoving: signal(false),
    rerankerError: signal(null),
    // The last `knowledge_embedding_status` answer, and the error of the
    // last switch, kept for the documents view.
    embedding: signal(null),
    embeddingError: signal(null),
  };
  const call = (command, args) => client.call(command, args);
  const ABSENT = Symbol("absent");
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
      s.chooseEmbedding(value);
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

  // A build without the knowledge commands answers them as absent: the
  // choice is skipped then.
  s.readEmbedding = async () => {
    const answer = await optional("knowledge_embedding_status", {}, ABSENT, call).catch(() => null);
    if (answer === ABSENT) return false;
    if (answer && typeof answer === "object") s.embedding.value = answer;
    return true;
  };

  // Switches run one after another, so a later status never races an
  // earlier switch to the same store.
  let choosing = Promise.resolve();
  const choose = async (status) => {
    const want = embeddingFor(status);
    if (typeof s.embedding.peek()?.activeModelId !== "string" && !(await s.readEmbedding())) return;
    if (s.embedding.peek()?.activeModelId === want) return;
    try {
      if ((await optional("knowledge_set_embedding", { modelId: want }, ABSENT, call)) === ABSENT) return;
      s.embeddingError.value = null;
    } catch (error) {
      s.embeddingError.value = error;
    }
    await s.readEmbedding();
  };
  s.chooseEmbedding = (status) => {
    choosing = choosing.then(() => choose(status));
    return choosing;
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
