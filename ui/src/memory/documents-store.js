// The documents store: the list, reading one file (picked by path or
// dropped as bytes) with its progress and bounded stop, the reading model's
// offer for a PDF of pictures and its download, the review of one
// document's proposals, forgetting a document and the passage it opens.
// The list, the review and the forget dialog carry generation numbers so a
// late answer never reopens what the person closed.
import { signal, computed, batch } from "@preact/signals";
import { fill } from "../strings/language.js";
import {
  STOP_BOUND_MS, ACCEPTED_ENDINGS, checkFile, originFor, listedDocuments, documentErrorText, recordingNotice,
  forgetErrorText, documentForgetLines, shownDocumentName,
} from "./documents-rules.js";
import { decisionText, validMemoryText } from "./memory-rules.js";
import { createFoldersStore } from "./folders-store.js";

// The answer that the gone entry was not cleared, worded as the dialog is drawn.
const NOT_CLEARED = { kind: "not_cleared" };

const baseName = (path) => String(path ?? "").split(/[\\/]/).pop();

export function createDocumentsStore(client, {
  texts = () => ({}),
  memoryTexts = () => ({}),
  errorText = (e) => (typeof e === "string" ? e : e?.kind ?? "error"),
  loadHome = () => {},
  viewer,
  computer = true,
} = {}) {
  const s = {
    documents: signal([]), documentsLoaded: signal(false), documentsError: signal(null),
    importing: signal(null), ingestProgress: signal(null), cancelling: signal(false), importStartedAt: signal(null),
    notice: signal(null), ocrOffer: signal(null), pagesFromPictures: signal({}),
    review: signal({ state: "closed" }), forgetDoc: signal({ state: "closed" }),
    viewer, passage: viewer.passage,
    STOP_BOUND_MS,
    knowledge: createFoldersStore(client, { texts, errorText, computer }),
  };
  s.listedDocuments = computed(() => listedDocuments(s.documents.value, s.importing.value));
  const call = (cmd, args = {}) => client.call(cmd, args);
  const t = () => texts();
  let listGen = 0;
  let reviewGen = 0;
  let forgetGen = 0;
  let stopTimer = null;
  // The file that needed the reading model, read again once it is in place.
  let ocrFile = null;

  s.loadDocuments = async () => {
    const mine = ++listGen;
    try {
      const rows = await call("memory_documents", {});
      if (mine !== listGen) return;
      batch(() => {
        s.documents.value = Array.isArray(rows) ? rows : [];
        s.documentsError.value = null;
      });
      await s.knowledge.load();
    } catch (e) {
      if (mine === listGen) s.documentsError.value = errorText(e);
    } finally {
      if (mine === listGen) s.documentsLoaded.value = true;
    }
  };

  s.dismissNotice = () => batch(() => {
    s.notice.value = null;
    if (s.ocrOffer.peek()?.state === "offered") {
      s.ocrOffer.value = null;
      ocrFile = null;
    }
  });

  // A notice the system settings could not answer has nothing left to offer.
  s.openSpeechSettings = async () => {
    const opened = await call("speech_open_settings", {}).catch(() => false);
    if (opened !== true) s.notice.value = null;
  };

  const clearStopTimer = () => {
    if (stopTimer !== null) client.clearTimer(stopTimer);
    stopTimer = null;
  };
  const endReading = () => batch(() => {
    clearStopTimer();
    s.importing.value = null;
    s.ingestProgress.value = null;
    s.cancelling.value = false;
    s.importStartedAt.value = null;
  });

  // One file read: `source` is {name, bytes} for a drop, {name, path} for a pick.
  const read = async (source, size) => {
    if (s.importing.peek() !== null || (client.importBusy && client.importBusy())) return;
    batch(() => {
      s.notice.value = null;
      s.ocrOffer.value = null;
    });
    ocrFile = null;
    const checked = checkFile(source.name, size, t());
    if (checked.notice) {
      s.notice.value = checked.notice;
      return;
    }
    batch(() => {
      s.importing.value = source.name;
      s.importStartedAt.value = client.now ? client.now() : Date.now();
      s.ingestProgress.value = null;
      s.cancelling.value = false;
    });
    const channel = client.ingestChannel();
    channel.onmessage = (message) => {
      if (s.cancelling.peek()) call("memory_ingest_cancel", {}).catch(() => {});
      else s.ingestProgress.value = message;
    };
    const request = { fileBytes: source.bytes ? Array.from(source.bytes) : [], format: checked.format, origin: originFor(source.name), corpusClass: "personal", sensitivity: "personal", extractorVersion: "", modelId: "" };
    const args = { request, onProgress: channel };
    if (source.path) args.filePath = source.path;
    try {
      const answer = await call("memory_ingest_document", args);
      endReading();
      s.loadDocuments();
      loadHome();
      const id = answer?.document_id;
      if (id && answer.pages_from_pictures > 0) s.pagesFromPictures.value = { ...s.pagesFromPictures.peek(), [id]: answer.pages_from_pictures };
      if (answer?.kind === "duplicate") {
        s.notice.value = { kind: "duplicate", text: fill(t().duplicate, { date: String(answer.ingested_at ?? "").slice(0, 10) }), documentId: id, viewReview: true };
      } else if (id) s.openReview(id, source.name);
    } catch (e) {
      endReading();
      s.loadDocuments();
      if (e?.kind === "ocr_model_missing") return offerOcrModel(source, size);
      s.notice.value = failureNotice(e, source.name);
    }
  };

  const offerOcrModel = async (source, size) => {
    ocrFile = { source, size };
    batch(() => {
      s.notice.value = { kind: "ocr_model", text: t().ocrNeeded };
      s.ocrOffer.value = { sizeBytes: null, state: "offered", bytesDone: 0, totalBytes: 0, refused: false, failure: null };
    });
    let sizeBytes = null;
    try {
      sizeBytes = (await call("capture_ocr_model_status", {}))?.sizeBytes ?? null;
    } catch {
      // The button then reads the size as unknown.
    }
    const o = s.ocrOffer.peek();
    if (o && ocrFile?.source === source) s.ocrOffer.value = { ...o, sizeBytes };
  };

  // A failed or refused download goes back to the offer with its reason;
  // the store keeps the part file, so trying again goes on from it.
  const backToOffer = (reason, found = null) => {
    const o = s.ocrOffer.peek();
    if (!o) return;
    s.ocrOffer.value = { ...o, state: "offered", refused: reason === "local_only", failure: reason === "local_only" ? null : reason ?? "network",
      found: reason === "not_a_file" ? found ?? null : null };
  };

  s.downloadOcrModel = async () => {
    const o = s.ocrOffer.peek();
    if (!o || o.state !== "offered" || o.refused) return;
    // No figure until this try reports one: the last try's would show where
    // that one was before it stopped, not where this one goes on from.
    s.ocrOffer.value = { ...o, state: "downloading", failure: null, bytesDone: 0, totalBytes: 0 };
    const channel = client.ocrChannel();
    let ended = false;
    channel.onmessage = (m) => {
      const now = s.ocrOffer.peek();
      if (ended || !now) return;
      if (m?.state === "downloading") {
        s.ocrOffer.value = { ...now, state: "downloading", bytesDone: Number(m.bytesDone) || 0, totalBytes: Number(m.totalBytes) || 0 };
      } else if (m?.state === "verifying") {
        s.ocrOffer.value = { ...now, state: "verifying" };
      } else if (m?.state === "done") {
        ended = true;
        const kept = ocrFile;
        ocrFile = null;
        batch(() => {
          s.ocrOffer.value = null;
          s.notice.value = null;
        });
        if (kept) read(kept.source, kept.size);
      } else {
        ended = true;
        backToOffer(m?.reason, m?.found);
      }
    };
    try {
      await call("capture_ocr_model_download", { onEvent: channel });
    } catch (e) {
      ended = true;
      backToOffer(e?.kind);
    }
  };

  const failureNotice = (e, name) => {
    const tt = t();
    const kind = e && typeof e === "object" ? e.kind : null;
    if (kind === "cancelled") return { kind: "stopped", text: fill(tt.stopped, { name }), next: tt.startAgainStep };
    if (kind === "model_unavailable") return { kind: "degraded", text: tt.unavailable, next: tt.nothingAdded, models: true };
    if (kind === "audio_transcribe_failed") return recordingNotice(e, tt);
    const text = documentErrorText(e, tt, memoryTexts()) ?? errorText(e);
    if (kind === "tier1_rejected") return { kind: "refused", text };
    return { kind: "error", text, next: tt.chooseAnotherStep };
  };

  // A dropped or handed file: its bytes go with the command.
  s.importFile = async (file) => {
    if (!file || s.importing.peek() !== null) return;
    const name = String(file.name ?? "");
    // Refused files are never read into the page.
    if (checkFile(name, file.size, t()).notice) return read({ name }, file.size);
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (e) {
      s.notice.value = { kind: "error", text: errorText(e), next: t().chooseAnotherStep };
      return;
    }
    return read({ name, bytes }, file.size);
  };

  // A picked file goes by its path; the app reads it and checks its size.
  s.importFilePath = (path) => read({ name: baseName(path), path: String(path) }, 0);

  s.chooseFile = async () => {
    if (s.importing.peek() !== null) return;
    let picked;
    try {
      picked = await client.pick({ filters: [{ name: t().title, extensions: ACCEPTED_ENDINGS }] });
    } catch (e) {
      s.notice.value = { kind: "error", text: errorText(e) };
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) await s.importFilePath(path);
  };

  s.cancelImport = async () => {
    if (s.importing.peek() === null || s.cancelling.peek()) return;
    const name = s.importing.peek();
    s.cancelling.value = true;
    // A stop the app never acknowledges must not hold the button forever.
    stopTimer = client.setTimer(() => {
      stopTimer = null;
      if (s.importing.peek() === name) s.cancelling.value = false;
    }, STOP_BOUND_MS);
    try {
      await call("memory_ingest_cancel", {});
    } catch {
      clearStopTimer();
      batch(() => {
        s.cancelling.value = false;
        s.notice.value = { kind: "stop_not_accepted", text: t().stopNotAccepted };
      });
    }
  };

  // The review of one document.
  const readyReview = (gen, id) => {
    const r = s.review.peek();
    return gen === reviewGen && r.state === "ready" && r.documentId === id ? r : null;
  };
  const pending = (r) => r.candidates.filter((c) => c.state === "pending");

  s.openReview = async (documentId, name) => {
    const mine = ++reviewGen;
    const stored = name ?? s.documents.peek().find((d) => d.documentId === documentId)?.name ?? "";
    const f = s.forgetDoc.peek();
    if (f.state !== "closed" && f.documentId !== documentId) s.cancelForgetDocument(true);
    s.review.value = { state: "loading", documentId, storedName: stored };
    try {
      const [candidates, summary] = await Promise.all([
        call("memory_candidates_for", { documentId }), call("memory_extraction_summary", { documentId })]);
      if (mine !== reviewGen) return;
      s.review.value = { state: "ready", documentId, storedName: stored, candidates: Array.isArray(candidates) ? candidates : [], summary: summary ?? {},
        ui: {}, error: null, batchError: null, acceptingAll: false, dismissingAll: false, batchProgress: null };
    } catch (e) {
      if (mine === reviewGen) s.review.value = { state: "failed", documentId, storedName: stored, message: documentErrorText(e, t(), memoryTexts()) ?? errorText(e) };
    }
  };

  const refreshCandidates = async (gen, id) => {
    try {
      const candidates = await call("memory_candidates_for", { documentId: id });
      const r = readyReview(gen, id);
      if (r) s.review.value = { ...r, candidates: Array.isArray(candidates) ? candidates : [] };
    } catch {
      // The cards stay as they were; the next decision reads them again.
    }
    loadHome();
  };

  const decide = async (candidateId, decision, editedContent = null) => {
    const gen = reviewGen;
    const r = s.review.peek();
    if (r.state !== "ready" || r.acceptingAll || r.dismissingAll || r.ui[candidateId]?.saving) return;
    const id = r.documentId;
    const was = r.ui[candidateId] ?? {};
    s.review.value = { ...r, ui: { ...r.ui, [candidateId]: { ...was, saving: true, error: null } } };
    try {
      await call("memory_decide_candidate", { candidateId, decision, editedContent });
      const now = readyReview(gen, id);
      if (now) {
        const ui = { ...now.ui };
        delete ui[candidateId];
        s.review.value = { ...now, ui, error: null, batchError: null };
      }
    } catch (e) {
      const now = readyReview(gen, id);
      const text = memoryDecisionText(e);
      // An edit that fails stays open with its draft.
      const ui = was.editing ? { editing: true, draft: was.draft, error: text } : { error: text };
      if (now) s.review.value = { ...now, ui: { ...now.ui, [candidateId]: ui }, error: was.editing ? now.error : text };
    }
    await refreshCandidates(gen, id);
  };
  const memoryDecisionText = (e) => decisionText(e, memoryTexts()) ?? errorText(e);
  s.acceptCandidate = (id) => decide(id, "accept");
  s.dismissCandidate = (id) => decide(id, "reject");

  const patchUi = (candidateId, patch) => {
    const r = s.review.peek();
    if (r.state !== "ready") return;
    s.review.value = { ...r, ui: { ...r.ui, [candidateId]: { ...(r.ui[candidateId] ?? {}), ...patch } } };
  };
  s.startEditCandidate = (candidateId) => {
    const r = s.review.peek();
    const c = r.state === "ready" ? r.candidates.find((x) => x.candidate_id === candidateId) : null;
    if (!c || c.state !== "pending" || r.acceptingAll || r.dismissingAll) return;
    patchUi(candidateId, { editing: true, draft: c.proposed_content ?? "", error: null });
  };
  s.setCandidateDraft = (candidateId, draft) => patchUi(candidateId, { draft });
  s.cancelEditCandidate = (candidateId) => {
    const r = s.review.peek();
    if (r.state !== "ready" || r.ui[candidateId]?.saving) return;
    const ui = { ...r.ui };
    delete ui[candidateId];
    s.review.value = { ...r, ui };
  };
  s.canSaveCandidateEdit = (candidateId) => {
    const r = s.review.peek();
    const u = r.state === "ready" ? r.ui[candidateId] : null;
    return !!u?.editing && !u.saving && validMemoryText(u.draft);
  };
  s.saveCandidateEdit = (candidateId) => {
    if (!s.canSaveCandidateEdit(candidateId)) return;
    return decide(candidateId, "edit", s.review.peek().ui[candidateId].draft.trim());
  };

  const runBatch = async (decision) => {
    const gen = reviewGen;
    const r = s.review.peek();
    if (r.state !== "ready" || r.acceptingAll || r.dismissingAll) return;
    const id = r.documentId;
    const chosen = new Set(r.selected ?? []);
    const targets = pending(r).map((c) => c.candidate_id).filter((cid) => chosen.size === 0 || chosen.has(cid));
    if (!targets.length) return;
    const flag = decision === "accept" ? "acceptingAll" : "dismissingAll";
    const kind = decision === "accept" ? "accept" : "dismiss";
    s.review.value = { ...r, ui: {}, [flag]: true, batchError: null, batchProgress: { kind, done: 0, total: targets.length } };
    const failed = {};
    let first = null;
    for (let i = 0; i < targets.length; i += 1) {
      const now = readyReview(gen, id);
      if (!now) return;
      s.review.value = { ...now, batchProgress: { kind, done: i + 1, total: targets.length } };
      try {
        await call("memory_decide_candidate", { candidateId: targets[i], decision, editedContent: null });
      } catch (e) {
        const text = memoryDecisionText(e);
        failed[targets[i]] = { error: text };
        first ??= text;
        // A refused write refuses the rest too; they stay pending.
        if (e?.kind === "storage_failure" || e?.kind === "write_blocked") break;
      }
    }
    const now = readyReview(gen, id);
    if (!now) return;
    s.review.value = { ...now, ui: failed, [flag]: false, batchProgress: null, error: first, batchError: first, selected: [] };
    await refreshCandidates(gen, id);
  };
  s.acceptAllRemaining = () => runBatch("accept");
  s.dismissAllRemaining = () => runBatch("reject");

  // The batch acts on the selected proposals when there are any, else on all.
  const select = (ids) => {
    const r = s.review.peek();
    if (r.state !== "ready" || r.acceptingAll || r.dismissingAll) return;
    const open = new Set(pending(r).map((c) => c.candidate_id));
    s.review.value = { ...r, selected: ids.filter((cid) => open.has(cid)) };
  };
  s.toggleSelected = (candidateId) => {
    const now = s.review.peek().selected ?? [];
    select(now.includes(candidateId) ? now.filter((x) => x !== candidateId) : [...now, candidateId]);
  };
  s.selectAll = () => select(pending(s.review.peek()).map((c) => c.candidate_id));
  s.clearSelection = () => select([]);

  s.releaseCandidate = async (candidateId) => {
    const gen = reviewGen;
    const r = s.review.peek();
    if (r.state !== "ready") return;
    try {
      await call("memory_release_candidate", { candidateId });
    } catch (e) {
      const now = readyReview(gen, r.documentId);
      if (now) s.review.value = { ...now, error: memoryDecisionText(e) };
    }
    await refreshCandidates(gen, r.documentId);
  };

  s.closeReview = () => {
    const r = s.review.peek();
    reviewGen += 1;
    s.review.value = { state: "closed" };
    if (r.state === "ready") call("memory_acknowledge_review", { documentId: r.documentId }).catch(() => {});
    s.loadDocuments();
    loadHome();
  };

  // The review's document named in the display language, as it is drawn.
  s.reviewName = () => shownDocumentName(s.review.value.storedName ?? "", t(), memoryTexts());

  // Forgetting a document. The dialog keeps what it was given (the stored
  // name, the preview, the failure) and is worded when drawn, so a change
  // of language rewords it rather than leave it in the old one.
  s.startForgetDocument = async (documentId, name, { fromRecovery = false } = {}) => {
    const mine = ++forgetGen;
    const stored = name ?? s.documents.peek().find((d) => d.documentId === documentId)?.name ?? "";
    const r = s.review.peek();
    if (r.state !== "closed" && r.documentId !== documentId) {
      reviewGen += 1;
      s.review.value = { state: "closed" };
    }
    s.forgetDoc.value = { state: "loading", documentId, storedName: stored };
    try {
      const preview = await call("memory_forget_preview", { entityKind: "source_document", entityId: documentId });
      if (mine !== forgetGen) return;
      s.forgetDoc.value = { state: "confirm", documentId, storedName: stored, preview: preview ?? {}, error: null };
    } catch (e) {
      if (mine !== forgetGen) return;
      const gone = e?.kind === "unknown_document";
      s.forgetDoc.value = { state: "message", documentId, storedName: stored, failure: e, fromRecovery, canClear: gone && fromRecovery, clearing: false, error: null };
    }
  };

  // The forget dialog's sentences in the display language.
  s.forgetWords = () => {
    const f = s.forgetDoc.value;
    const name = shownDocumentName(f.storedName ?? "", t(), memoryTexts());
    const gone = f.failure?.kind === "unknown_document";
    return {
      name,
      lines: f.preview ? documentForgetLines(name, f.preview, t(), memoryTexts()) : [],
      text: f.state !== "message" ? null : gone ? (f.fromRecovery ? t().alreadyGoneClear : t().alreadyGone) : forgetErrorText(f.failure, t()),
      error: !f.error ? null : f.error === NOT_CLEARED ? t().clearFailed : forgetErrorText(f.error, t()),
    };
  };

  s.confirmForgetDocument = async () => {
    const f = s.forgetDoc.peek();
    if (f.state !== "confirm") return;
    const mine = forgetGen;
    s.forgetDoc.value = { state: "working", documentId: f.documentId, storedName: f.storedName, preview: f.preview };
    try {
      await call("memory_forget", { entityKind: "source_document", entityId: f.documentId });
    } catch (e) {
      if (mine === forgetGen) s.forgetDoc.value = { ...f, error: e };
      return;
    }
    if (mine !== forgetGen) return;
    s.forgetDoc.value = { state: "closed" };
    if (client.documentHandled) client.documentHandled(f.documentId);
    const r = s.review.peek();
    if (r.state !== "closed" && r.documentId === f.documentId) {
      reviewGen += 1;
      s.review.value = { state: "closed" };
    }
    s.loadDocuments();
    loadHome();
  };

  s.clearGoneDocumentEntry = async () => {
    const f = s.forgetDoc.peek();
    if (f.state !== "message" || !f.canClear || f.clearing) return;
    const mine = forgetGen;
    s.forgetDoc.value = { ...f, clearing: true, error: null };
    try {
      const cleared = await call("memory_clear_gone_document_entry", { documentId: f.documentId });
      if (mine !== forgetGen) return;
      if (cleared !== true) {
        s.forgetDoc.value = { ...f, clearing: false, error: NOT_CLEARED };
        return;
      }
    } catch (e) {
      if (mine === forgetGen) s.forgetDoc.value = { ...f, clearing: false, error: e };
      return;
    }
    s.forgetDoc.value = { state: "closed" };
    if (client.documentHandled) client.documentHandled(f.documentId);
    loadHome();
  };

  // Refused while the forget or the clearing is under way, unless forced.
  s.cancelForgetDocument = (force = false) => {
    const f = s.forgetDoc.peek();
    if (!force && (f.state === "working" || f.clearing)) return;
    forgetGen += 1;
    s.forgetDoc.value = { state: "closed" };
  };

  s.openPassage = (documentId, passageId) => viewer.open(documentId, passageId);
  s.closePassage = () => viewer.close();

  // Leaving the tab closes the passage and the forget dialog; a review and
  // a reading go on.
  s.leaveTab = () => {
    viewer.close();
    s.cancelForgetDocument(true);
    s.knowledge.cancelForget();
  };

  return s;
}
