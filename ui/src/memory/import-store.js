// The chat-export import: the file copied into the app in 1 MiB chunks, the
// run with its progress polled every 500 ms, stopping, and the clean-up of
// a run that failed. Only one import runs, and never beside a reading.
import { signal, computed } from "@preact/signals";
import { fill } from "../strings/language.js";
import { CHUNK_BYTES, POLL_MS, IMPORT_LIMIT, chunkPlan, importSourceName, documentErrorText } from "./documents-rules.js";

export const INITIAL_PROGRESS = { phase: "reading", conversations: 0, userTurns: 0, leftOut: 0, tooLarge: 0, windowsDone: 0, windowsTotal: 0, documentId: null };
const BUSY = new Set(["copying", "running", "confirming", "cancelling"]);

export function createImportStore(client, {
  texts = () => ({}),
  memoryTexts = () => ({}),
  errorText = (e) => (typeof e === "string" ? e : e?.kind ?? "error"),
  uuid = () => crypto.randomUUID(),
  documents,
  loadHome = () => {},
} = {}) {
  const s = { panel: signal({ state: "idle" }) };
  s.busy = computed(() => BUSY.has(s.panel.value.state));
  const call = (cmd, args = {}) => client.call(cmd, args);
  const t = () => texts();
  let importId = null;
  let stopRequested = false;
  let pollTimer = null;
  const documentText = (e) => documentErrorText(e, t(), memoryTexts()) ?? errorText(e);

  s.openImport = async () => {
    if (s.busy.peek() || documents.importing.peek() !== null) return;
    let state = null;
    try {
      state = await call("model_state", {});
    } catch {
      state = null;
    }
    if (s.busy.peek()) return;
    s.panel.value = { state: state === "ready" || state?.state === "ready" ? "ready" : "unavailable" };
  };
  s.close = () => {
    if (!s.busy.peek()) s.panel.value = { state: "idle" };
  };

  const stopPoll = () => {
    if (pollTimer !== null) client.clearTimer(pollTimer);
    pollTimer = null;
  };
  const poll = (id) => {
    pollTimer = client.setTimer(async () => {
      pollTimer = null;
      try {
        const progress = await call("memory_import_status", { importId: id });
        const p = s.panel.peek();
        if (id === importId && (p.state === "running" || p.state === "confirming")) s.panel.value = { ...p, progress };
      } catch {
        // A missed poll is read again on the next tick.
      }
      if (id === importId && ["running", "confirming", "cancelling"].includes(s.panel.peek().state)) poll(id);
    }, POLL_MS);
  };

  s.startImport = async (file) => {
    if (!file || s.busy.peek() || documents.importing.peek() !== null) return;
    documents.dismissNotice();
    const name = String(file.name ?? "");
    const size = Number(file.size) || 0;
    if (size > IMPORT_LIMIT) {
      s.panel.value = { state: "failed", lines: [t().importTooLarge], models: false };
      return;
    }
    const id = uuid();
    importId = id;
    stopRequested = false;
    s.panel.value = { state: "copying", name, sentBytes: 0, totalBytes: size };
    for (const chunk of chunkPlan(size, CHUNK_BYTES)) {
      if (stopRequested) {
        await call("memory_import_cancel", { importId: id }).catch(() => {});
        s.panel.value = { state: "stopped", text: t().importStopped };
        return;
      }
      try {
        const bytes = Array.from(new Uint8Array(await file.slice(chunk.start, chunk.end).arrayBuffer()));
        const received = await call("memory_import_chunk", { importId: id, index: chunk.index, bytes });
        s.panel.value = { ...s.panel.peek(), sentBytes: Number(received) || chunk.end };
      } catch (e) {
        await call("memory_import_cancel", { importId: id }).catch(() => {});
        s.panel.value = { state: "failed", lines: [documentText(e)], models: false };
        return;
      }
    }
    // A stop asked for during the last chunk is honoured after it.
    if (stopRequested) {
      await call("memory_import_cancel", { importId: id }).catch(() => {});
      s.panel.value = { state: "stopped", text: t().importStopped };
      return;
    }
    s.panel.value = { state: "running", name, progress: INITIAL_PROGRESS };
    poll(id);
    let answer;
    try {
      answer = await call("memory_import_run", { importId: id, sourceName: importSourceName(client.now ? client.now() : Date.now()) });
    } catch (e) {
      stopPoll();
      await failed(id, e);
      return;
    }
    stopPoll();
    let progress = s.panel.peek().progress ?? INITIAL_PROGRESS;
    try {
      progress = await call("memory_import_status", { importId: id });
    } catch {
      // The last progress read stands.
    }
    documents.loadDocuments();
    loadHome();
    if (answer?.kind === "duplicate") {
      s.panel.value = { state: "idle" };
      documents.notice.value = { kind: "duplicate", text: fill(t().duplicate, { date: String(answer.ingested_at ?? "").slice(0, 10) }),
        documentId: answer.document_id, viewReview: true };
    } else {
      s.panel.value = { state: "finished", documentId: answer?.document_id ?? null, progress };
    }
  };

  // A failed or stopped run leaves no document behind.
  const failed = async (id, e) => {
    let cleanup = null;
    try {
      const status = await call("memory_import_status", { importId: id });
      if (status?.documentId) await call("memory_forget", { entityKind: "source_document", entityId: status.documentId });
    } catch (err) {
      if (err?.kind !== "invalid_chat_operation") cleanup = documentText(err);
    }
    documents.loadDocuments();
    const kind = e?.kind;
    if (kind === "cancelled") {
      s.panel.value = { state: "stopped", text: cleanup ? fill(t().importStoppedNotForgotten, { error: cleanup }) : t().importStopped };
    } else if (kind === "model_unavailable" || kind === "inference_unavailable") {
      s.panel.value = { state: "failed", lines: [t().unavailable, t().importNothingKept, ...(cleanup ? [cleanup] : [])], models: true };
    } else {
      s.panel.value = { state: "failed", lines: [documentText(e)], models: false };
    }
  };

  s.cancelImport = async () => {
    const p = s.panel.peek();
    if (p.state === "copying") {
      stopRequested = true;
      return;
    }
    if (p.state === "running" && p.progress?.phase === "extracting") {
      s.panel.value = { ...p, state: "confirming" };
      return;
    }
    if (p.state === "running" || p.state === "confirming") {
      s.panel.value = { state: "cancelling", name: p.name };
      await call("memory_import_cancel", { importId }).catch(() => {});
    }
  };
  s.confirmStop = async () => {
    const p = s.panel.peek();
    if (p.state !== "confirming") return;
    s.panel.value = { state: "cancelling", name: p.name };
    await call("memory_import_cancel", { importId }).catch(() => {});
  };
  s.keepGoing = () => {
    const p = s.panel.peek();
    if (p.state === "confirming") s.panel.value = { ...p, state: "running" };
  };
  s.chooseAnother = () => { s.panel.value = { state: "ready" }; };
  s.reviewFinished = () => {
    const p = s.panel.peek();
    s.panel.value = { state: "idle" };
    if (p.state === "finished" && p.documentId) documents.openReview(p.documentId);
  };
  s.done = () => {
    s.panel.value = { state: "idle" };
    documents.loadDocuments();
  };
  s.escape = () => {
    const p = s.panel.peek();
    if (p.state === "ready" || p.state === "finished") s.panel.value = { state: "idle" };
    else if (p.state === "copying" || p.state === "running") s.cancelImport();
    else if (p.state === "confirming") s.keepGoing();
    else return false;
    return true;
  };
  return s;
}
