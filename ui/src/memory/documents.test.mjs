// node --test: the Documents tab's rules (formats and limits, the "file "
// prefix, chunks, summaries, failure texts) and its store against a
// scripted app: a refused file sends nothing, a picked one goes by path,
// the bounded stop, the review's batch and forgetting a document.
import test from "node:test";
import assert from "node:assert/strict";
import {
  checkFile, originFor, chunkPlan, summaryText, progressLine, documentErrorText, recordingNotice, documentForgetLines, spanText,
  heldReason, reviewProgress, importSourceName, shownDocumentName, listedDocuments, ocrOfferLines, MIB, STOP_BOUND_MS,
} from "./documents-rules.js";
import { createDocumentsStore } from "./documents-store.js";
import { createImportStore, INITIAL_PROGRESS } from "./import-store.js";
import t from "../strings/en/documents.js";
import mt from "../strings/en/memory.js";
import arT from "../strings/ar/documents.js";
import arMt from "../strings/ar/memory.js";

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("formats and limits are checked by the name's ending and the size", () => {
  const MB = 1_000_000;
  for (const [name, size, want] of [
    ["notes.txt", 10, "plain_text"], ["NOTES.MD", 10, "markdown"], ["a.markdown", 10, "markdown"], ["Report.PDF", 10 * MIB, "pdf_text_layer"],
    ["cv.docx", 20 * MIB, "docx"], ["memo.wav", 25 * MIB, "audio"], ["memo.M4A", 12 * MB, "audio"], ["x.mp3", 1, "audio"], ["x.aac", 1, "audio"],
    ["scan.pdf", 12 * MB, "too_large"], ["cv.docx", 20 * MIB + 1, "too_large"], ["memo.wav", 25 * MIB + 1, "too_large"], ["a.txt", 10 * MIB + 1, "too_large"],
    ["setup.exe", 1, "unsupported"], ["archive.txt.zip", 1, "unsupported"], ["docx", 1, "unsupported"], ["", 0, "unsupported"],
  ]) {
    const got = checkFile(name, size, t);
    assert.equal(got.format ?? got.notice.kind, want, `${name} ${size}`);
  }
  assert.equal(checkFile("scan.pdf", 12 * MB, t).notice.text, "\"scan.pdf\" is too large to add yet. Tolvar reads documents up to 10 MB.");
  assert.equal(checkFile("memo.wav", 26 * MIB, t).notice.text, "\"memo.wav\" is too large to add yet. Tolvar reads recordings up to 25 MB.");
  assert.equal(checkFile("cv.docx", 21 * MIB, t).notice.text, "\"cv.docx\" is too large to add yet. Tolvar reads documents up to 20 MB.");
  const odd = checkFile("<b>x</b>.exe", 1, t).notice;
  assert.equal(odd.text, `Tolvar doesn't read "<b>x</b>.exe". Tolvar reads ${t.formats}.`);
  assert.equal(odd.next, "Choose another file.");
});

test("a name that reads like another origin gets the file prefix", () => {
  for (const [name, want] of [["chat message 12.txt", "file chat message 12.txt"], ["photo in message a.pdf", "file photo in message a.pdf"],
    ["typed in Remember x.md", "file typed in Remember x.md"], ["brought from chatgpt.txt", "file brought from chatgpt.txt"],
    ["Chat message 12.txt", "Chat message 12.txt"], ["my chat message.txt", "my chat message.txt"], ["typed in Remember.md", "typed in Remember.md"]]) {
    assert.equal(originFor(name), want, name);
  }
});

test("an export is cut in 1 MiB chunks, an empty one still sends chunk 0", () => {
  assert.deepEqual(chunkPlan(0), [{ index: 0, start: 0, end: 0 }]);
  assert.deepEqual(chunkPlan(3 * MIB).map((c) => [c.index, c.start, c.end]), [[0, 0, MIB], [1, MIB, 2 * MIB], [2, 2 * MIB, 3 * MIB]]);
  assert.deepEqual(chunkPlan(3 * MIB + 1).map((c) => c.end - c.start), [MIB, MIB, MIB, 1]);
  assert.deepEqual(chunkPlan(MIB).length, 1);
  assert.deepEqual(chunkPlan(1), [{ index: 0, start: 0, end: 1 }]);
  assert.equal(importSourceName(new Date(2026, 2, 5, 23, 59).getTime()), "Chats imported 5 Mar 2026");
});

test("an import's stored English name reads in the display language; other names stay as stored", () => {
  const stored = importSourceName(new Date(2026, 2, 5).getTime());
  for (const [name, texts, memory, want] of [
    [stored, t, mt, "Chats imported 5 Mar 2026"],
    [stored, arT, arMt, "محادثات مستوردة في 5 مارس 2026"],
    ["Chats imported 12 Dec 2025", arT, arMt, "محادثات مستوردة في 12 ديسمبر 2025"],
    // A file that happens to start so, or an unknown month, is a file's name.
    ["Chats imported 5 Mar 2026.txt", arT, arMt, "Chats imported 5 Mar 2026.txt"],
    ["Chats imported 5 Mrz 2026", arT, arMt, "Chats imported 5 Mrz 2026"],
    ["trip-notes.txt", arT, arMt, "trip-notes.txt"],
  ]) assert.equal(shownDocumentName(name, texts, memory), want, name);
});

test("rows, progress, spans, held-back reasons and the review's progress line", () => {
  const row = (over) => ({ name: "a.txt", status: "ingested", proposed: 0, kept: 0, dismissed: 0, leftToReview: 0, heldBack: 0, ...over });
  for (const [over, want] of [
    [{}, "nothing proposed"], [{ heldBack: 2 }, "nothing proposed, 2 held back"],
    [{ proposed: 3, kept: 1, leftToReview: 2 }, "3 proposed, 1 kept, 2 left to review"],
    [{ proposed: 3, kept: 1, dismissed: 2 }, "3 proposed, 1 kept, 2 dismissed, all reviewed"],
    [{ proposed: 1, kept: 1, heldBack: 1 }, "1 proposed, 1 kept, all reviewed, 1 held back"],
    [{ status: "interrupted", proposed: 4 }, "Stopped while reading a.txt."],
  ]) assert.equal(summaryText(row(over), t), want);
  assert.equal(progressLine("a.pdf", null, t), "Reading “a.pdf”. This stays on this computer and can take a minute.");
  assert.equal(progressLine("a.pdf", { unit: "page", part: 2, of: 9 }, t), "Reading “a.pdf”. Reading page 2 of 9…. This stays on this computer.");
  assert.equal(progressLine("a.md", { unit: "part", part: 1, of: 3 }, t), "Reading “a.md”. Reading part 1 of 3. This stays on this computer.");
  assert.equal(spanText("12:40", t), "characters 12 to 40");
  assert.equal(spanText("page 3", t), "page 3");
  assert.deepEqual([heldReason(null, t), heldReason("suspected instructions", t), heldReason("suspected_third_party_sensitive_data", t), heldReason("odd_one", t)],
    ["an unspecified reason", "suspected instructions", "suspected third-party sensitive data", "odd_one"]);
  const c = (state) => ({ state });
  assert.equal(reviewProgress([c("accepted"), c("pending"), c("rejected"), c("quarantined")], 0, t), "2 of 3 decided");
  assert.equal(reviewProgress([c("quarantined")], 1, t), "Nothing is waiting. 1 proposal was dropped because it didn't match the document.");
  assert.equal(reviewProgress([c("pending")], 2, t), "0 of 1 decided. 2 proposals were dropped because they didn't match the document.");
  const docs = [{ name: " Notes.TXT ", status: "interrupted" }, { name: "notes.txt", status: "ingested" }, { name: "other.txt", status: "interrupted" }];
  assert.deepEqual(listedDocuments(docs, "notes.txt").map((d) => d.name), ["notes.txt", "other.txt"]);
  assert.equal(listedDocuments(docs, null).length, 3);
});

test("failure texts by kind", () => {
  for (const [error, want] of [
    [{ kind: "model_unavailable" }, "Reading documents is unavailable right now."],
    [{ kind: "document_read_failed", detail: "not a ChatGPT or Claude export" }, "Tolvar couldn't read this file (not a ChatGPT or Claude export)."],
    [{ kind: "document_read_failed", detail: "the export ends part-way through; it may not have finished downloading" }, "This export ends part-way through. It may not have finished downloading: download it again and choose the new file."],
    [{ kind: "document_read_failed", detail: "this is the zip archive; open it and choose conversations.json inside" }, "This is the export's zip archive. Open it and choose the conversations.json file inside."],
    [{ kind: "document_read_failed", detail: "the export is nested too deeply to read" }, "This export is nested too deeply for Tolvar to read."],
    [{ kind: "document_read_failed", detail: "the export is not UTF-8 text" }, "This export is not UTF-8 text, so Tolvar can't read it."],
    [{ kind: "document_read_failed", detail: "each of its conversations is larger than the 32 MB Tolvar reads" }, "Each conversation in this export is larger than the 32 MB Tolvar reads of one conversation."],
    [{ kind: "document_read_failed", detail: "each of its conversations has more of your words than the 10 MB Tolvar keeps from one export" }, "Each conversation in this export has more of your words than the 10 MB Tolvar keeps from one export."],
    [{ kind: "document_too_large", max_bytes: 10 * MIB + 5 }, "This document is too large to add yet. Tolvar reads documents up to 10 MB."],
    [{ kind: "insufficient_space", required_bytes: 512, available_bytes: 3 * MIB / 2 }, "Not enough free space to add this document: needs 512 B, 1.5 MB available."],
    [{ kind: "inference_unavailable", reason: "No model is set up" }, "Nothing was added: no model is ready."],
    [{ kind: "inference_unavailable", reason: "the file Could Not Be Read" }, "Nothing was added: this model can't read documents."],
    [{ kind: "inference_unavailable", reason: "crashed" }, "Nothing was added: the model stopped."],
    [{ kind: "tier1_rejected", class: "payment_card_number" }, `This document contains ${mt.decision.tier1What.paymentCard}. Tolvar won't keep it. Remove it from the document and add it again.`],
    [{ kind: "write_blocked", reason: "the store is being repaired" }, "Nothing was added: the store is being repaired."],
    [{ kind: "something_new" }, "Nothing was added: an unexpected error occurred."],
    ["a plain text", null],
  ]) assert.equal(documentErrorText(error, t, mt), want, JSON.stringify(error));
  assert.deepEqual(recordingNotice({ reason: "too_long", max_seconds: 1799 }, t),
    { kind: "audio_failed", text: "That recording is too long to add yet. Tolvar transcribes recordings up to 29 minutes.", next: "Choose another file.", chooseAnother: true });
  assert.equal(recordingNotice({ reason: "model_missing" }, t).kind, "audio_model");
  assert.equal(recordingNotice({ reason: "speech_recognition_refused" }, t).kind, "audio_permission");
  assert.equal(recordingNotice({ reason: "new" }, t).text, t.audioOther);
  const lines = documentForgetLines("a.txt", { will_remove: [{ kind: "candidate" }, { kind: "candidate" }, { kind: "memory" }, { kind: "version" }],
    commitments_that_lose_link: ["c1"], closes_correction_reviews: ["r"], export_dates: ["2026-01-02"] }, t, mt);
  assert.deepEqual(lines.slice(0, 3), ["a.txt and the copy Tolvar stored will be removed.", "2 proposals read from it will be removed.",
    "1 memory saved from it will be removed too."]);
  assert.equal(lines.length, 6);
  assert.deepEqual(documentForgetLines("b.md", { will_remove: [] }, t, mt), ["b.md and the copy Tolvar stored will be removed."]);
});

function scripted(answers = {}) {
  const calls = [];
  const timers = [];
  const channels = [];
  return {
    calls, timers, channels,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    call: async (cmd, args) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (typeof a === "function") return a(args);
      if (a && a.fail) throw a.fail;
      return a;
    },
    ingestChannel: () => { const ch = { onmessage: null }; channels.push(ch); return ch; },
    ocrChannel: () => { const ch = { onmessage: null, ocr: true }; channels.push(ch); return ch; },
    setTimer: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length; },
    clearTimer: (h) => { timers[h - 1].live = false; },
    pick: async () => "/home/ann/chat message 7.txt",
    now: () => 1000,
  };
}
const viewer = () => ({ passage: { value: { status: "closed" } }, open() {}, close() {} });
const make = (client, homes = []) => createDocumentsStore(client, { texts: () => t, memoryTexts: () => mt, viewer: viewer(), loadHome: () => homes.push(1) });

test("a refused file sends no command and is never read into the page", async () => {
  const client = scripted();
  const d = make(client);
  let read = false;
  await d.importFile({ name: "scan.pdf", size: 12_000_000, arrayBuffer: async () => { read = true; return new ArrayBuffer(0); } });
  assert.equal(client.calls.length, 0);
  assert.equal(read, false);
  assert.equal(d.notice.value.kind, "too_large");
  assert.equal(d.importing.value, null);
  await d.importFile({ name: "tool.exe", size: 1, arrayBuffer: async () => new ArrayBuffer(1) });
  assert.equal(client.calls.length, 0);
  assert.equal(d.notice.value.kind, "unsupported");
});

test("a picked file goes by its path with the prefix; its review opens", async () => {
  let finish;
  const client = scripted({
    memory_ingest_document: () => new Promise((resolve) => { finish = resolve; }),
    memory_documents: [], memory_candidates_for: [{ candidate_id: "c1", state: "pending", proposed_content: "Ann likes tea", source_span: "0:13" }],
    memory_extraction_summary: { dropped_count: 0 },
  });
  const homes = [];
  const d = make(client, homes);
  const picking = d.chooseFile();
  await settle();
  const [sent] = client.named("memory_ingest_document");
  assert.equal(sent.args.filePath, "/home/ann/chat message 7.txt");
  assert.deepEqual(sent.args.request, { fileBytes: [], format: "plain_text", origin: "file chat message 7.txt", corpusClass: "personal",
    sensitivity: "personal", extractorVersion: "", modelId: "" });
  assert.equal(d.importing.value, "chat message 7.txt");
  client.channels[0].onmessage({ unit: "part", part: 1, of: 2 });
  assert.deepEqual(d.ingestProgress.value, { unit: "part", part: 1, of: 2 });
  // A second file while one is read is ignored.
  await d.importFilePath("/tmp/b.txt");
  assert.equal(client.named("memory_ingest_document").length, 1);
  finish({ kind: "ingested", document_id: "doc1", ingested_at: "2026-12-27T10:00:00Z", pages_from_pictures: 0 });
  await picking;
  await settle();
  assert.equal(d.importing.value, null);
  assert.equal(d.review.value.state, "ready");
  assert.equal(d.review.value.documentId, "doc1");
  assert.ok(homes.length > 0);
});

test("a dropped file goes by its bytes; a duplicate gives its date", async () => {
  const client = scripted({ memory_ingest_document: { kind: "duplicate", document_id: "d9", ingested_at: "2026-03-04T08:00:00Z" }, memory_documents: [] });
  const d = make(client);
  await d.importFile({ name: "a.md", size: 3, arrayBuffer: async () => new Uint8Array([104, 105, 33]).buffer });
  const [sent] = client.named("memory_ingest_document");
  assert.deepEqual(sent.args.request.fileBytes, [104, 105, 33]);
  assert.equal(sent.args.filePath, undefined);
  assert.deepEqual([d.notice.value.kind, d.notice.value.text], ["duplicate", "You added this on 2026-03-04."]);
  assert.equal(d.review.value.state, "closed");
});

test("stopping a reading: cancel repeats on progress, and the 45 s bound releases it", async () => {
  let finish;
  const client = scripted({ memory_ingest_document: () => new Promise((_, reject) => { finish = reject; }), memory_ingest_cancel: null, memory_documents: [] });
  const d = make(client);
  const reading = d.importFilePath("/x/long.pdf");
  await settle();
  await d.cancelImport();
  assert.equal(d.cancelling.value, true);
  assert.equal(client.timers[0].ms, STOP_BOUND_MS);
  client.channels[0].onmessage({ unit: "page", part: 3, of: 9 });
  assert.equal(client.named("memory_ingest_cancel").length, 2);
  assert.equal(d.ingestProgress.value, null);
  client.timers[0].fn();
  assert.equal(d.cancelling.value, false, "released while the reading goes on");
  assert.equal(d.importing.value, "long.pdf");
  finish({ kind: "cancelled" });
  await reading;
  assert.deepEqual([d.notice.value.kind, d.notice.value.text], ["stopped", "Stopped reading “long.pdf”. Nothing from it is waiting for review."]);
  assert.equal(d.importing.value, null);
});

test("a refused stop says so and frees the button", async () => {
  const client = scripted({ memory_ingest_document: () => new Promise(() => {}), memory_ingest_cancel: { fail: { kind: "storage_failure", detail: "x" } } });
  const d = make(client);
  d.importFilePath("/x/a.txt");
  await settle();
  await d.cancelImport();
  assert.equal(d.cancelling.value, false);
  assert.equal(client.timers[0].live, false);
  assert.equal(d.notice.value.kind, "stop_not_accepted");
});

test("failures become notices by kind", async () => {
  for (const [fail, kind, models] of [[{ kind: "model_unavailable" }, "degraded", true], [{ kind: "tier1_rejected", class: "api_token_or_credential" }, "refused", undefined],
    [{ kind: "document_read_failed", detail: "broken" }, "error", undefined], [{ kind: "audio_transcribe_failed", reason: "nothing_heard" }, "audio_failed", undefined]]) {
    const client = scripted({ memory_ingest_document: { fail }, memory_documents: [] });
    const d = make(client);
    await d.importFilePath("/x/a.wav");
    assert.equal(d.notice.value.kind, kind, fail.kind);
    assert.equal(d.notice.value.models, models, fail.kind);
    assert.equal(d.importing.value, null);
  }
});

test("the reading model's offer: its size, a cut-off download says why and tries again, then the same file is read", async () => {
  let ingests = 0;
  const client = scripted({
    memory_ingest_document: () => {
      ingests += 1;
      if (ingests === 1) throw { kind: "ocr_model_missing" };
      return { kind: "ingested", document_id: "scan1", pages_from_pictures: 2 };
    },
    memory_documents: [], memory_candidates_for: [], memory_extraction_summary: {},
    capture_ocr_model_status: { modelId: "tesseract-eng-fast", present: false, sizeBytes: 4113088, licence: "Apache-2.0" },
    capture_ocr_model_download: null,
  });
  const d = make(client);
  await d.importFilePath("/home/ann/scan.pdf");
  await settle();
  assert.deepEqual([d.notice.value.kind, d.notice.value.text], ["ocr_model", "This PDF's pages are pictures. Reading them needs the OCR model."]);
  assert.equal(ocrOfferLines(d.ocrOffer.value, t).button, "Download the OCR model (4 MB)");
  await d.downloadOcrModel();
  const first = client.channels.filter((c) => c.ocr)[0];
  first.onmessage({ state: "downloading", bytesDone: 1_028_272, totalBytes: 4_113_088 });
  assert.deepEqual([d.ocrOffer.value.state, ocrOfferLines(d.ocrOffer.value, t).pct], ["downloading", 25]);
  first.onmessage({ state: "failed", reason: "network", bytesDone: 2_000_000, totalBytes: 4_113_088 });
  const cut = ocrOfferLines(d.ocrOffer.value, t);
  assert.deepEqual([d.ocrOffer.value.state, cut.button], ["offered", "Try again"]);
  assert.match(cut.failure, /connection was lost/);
  first.onmessage({ state: "done" });
  assert.equal(d.ocrOffer.value.state, "offered", "a channel that ended says nothing more");
  assert.equal(ingests, 1);
  await d.downloadOcrModel();
  assert.equal(ocrOfferLines(d.ocrOffer.value, t).pct, 0, "the cut-off try's figure is not this try's");
  const second = client.channels.filter((c) => c.ocr)[1];
  second.onmessage({ state: "downloading", bytesDone: 2_056_544, totalBytes: 4_113_088 });
  assert.equal(ocrOfferLines(d.ocrOffer.value, t).pct, 50);
  second.onmessage({ state: "verifying", bytesDone: 4_113_088, totalBytes: 4_113_088 });
  assert.equal(ocrOfferLines(d.ocrOffer.value, t).status, "Checking the OCR model…");
  second.onmessage({ state: "done", bytesDone: 4_113_088, totalBytes: 4_113_088 });
  await settle();
  await settle();
  const sent = client.named("memory_ingest_document");
  assert.equal(sent.length, 2);
  assert.equal(sent[1].args.filePath, "/home/ann/scan.pdf");
  assert.deepEqual([d.ocrOffer.value, d.notice.value], [null, null]);
  assert.deepEqual(d.pagesFromPictures.value, { scan1: 2 });
  assert.equal(d.review.value.documentId, "scan1");
});

test("the offer's lines: blocked by Local only, a full disk with its size, a refused call, Not now", async () => {
  const offer = (over) => ({ sizeBytes: 4113088, state: "offered", bytesDone: 0, totalBytes: 0, refused: false, failure: null, ...over });
  for (const [over, button, failure] of [
    [{ sizeBytes: null }, "Download the OCR model (0 MB)", null],
    [{ sizeBytes: 1_500_000_000 }, "Download the OCR model (1.5 GB)", null],
    [{ refused: true }, "Downloads are off while Local only is on.", null],
    [{ failure: "disk_full" }, "Try again",
      "There is not enough free space for this download: it needs 4 MB. Free some space and try again."],
    [{ failure: "not_a_file", found: "fifo" }, "Try again",
      "At that name there is a FIFO (a named pipe), not a file. Remove it from Tolvar's models folder, then download again."],
    [{ failure: "something_new" }, "Try again", "The download stopped. Try again."],
  ]) {
    const lines = ocrOfferLines(offer(over), t);
    assert.deepEqual([lines.button, lines.failure], [button, failure], JSON.stringify(over));
  }
  assert.equal(ocrOfferLines(offer({ state: "downloading", bytesDone: 9, totalBytes: 4 }), t).pct, 100);

  const client = scripted({
    memory_ingest_document: { fail: { kind: "ocr_model_missing" } }, memory_documents: [],
    capture_ocr_model_status: { fail: { kind: "store_unavailable" } },
    capture_ocr_model_download: { fail: { kind: "local_only" } },
  });
  const d = make(client);
  await d.importFilePath("/x/scan.pdf");
  await settle();
  assert.equal(d.ocrOffer.value.sizeBytes, null);
  await d.downloadOcrModel();
  assert.deepEqual([d.ocrOffer.value.state, d.ocrOffer.value.refused], ["offered", true]);
  await d.downloadOcrModel();
  assert.equal(client.named("capture_ocr_model_download").length, 1, "a blocked offer sends nothing");
  d.dismissNotice();
  assert.deepEqual([d.ocrOffer.value, d.notice.value], [null, null]);
});

test("a recording the system refuses to transcribe offers its settings; a failed open drops the notice", async () => {
  const client = scripted({ memory_ingest_document: { fail: { kind: "audio_transcribe_failed", reason: "speech_recognition_refused" } }, memory_documents: [],
    speech_open_settings: false });
  const d = make(client);
  await d.importFilePath("/x/memo.m4a");
  assert.equal(d.notice.value.kind, "audio_permission");
  await d.openSpeechSettings();
  assert.equal(client.named("speech_open_settings").length, 1);
  assert.equal(d.notice.value, null);
});

test("Accept all stops at a refused write and leaves the rest pending", async () => {
  const pending = (id) => ({ candidate_id: id, state: "pending", proposed_content: `text ${id}`, source_span: "0:4" });
  const decided = [];
  const client = scripted({
    memory_candidates_for: () => [pending("a"), pending("b"), pending("c")].map((c) => (decided.includes(c.candidate_id) ? { ...c, state: "accepted" } : c)),
    memory_extraction_summary: {},
    memory_decide_candidate: ({ candidateId }) => {
      if (candidateId === "b") throw { kind: "write_blocked", reason: "the store is read-only" };
      decided.push(candidateId);
      return "v";
    },
  });
  const d = make(client);
  await d.openReview("doc", "a.txt");
  await d.acceptAllRemaining();
  assert.deepEqual(client.named("memory_decide_candidate").map((c) => c.args.candidateId), ["a", "b"]);
  const r = d.review.value;
  assert.equal(r.batchError, mt.decision.writeBlocked.replace("{reason}", "the store is read-only"));
  assert.equal(r.acceptingAll, false);
  assert.deepEqual(r.candidates.map((c) => c.state), ["accepted", "pending", "pending"]);
  assert.ok(r.ui.b.error);
});

test("a selection narrows the batch to the chosen proposals and is cleared after it", async () => {
  const pending = (id) => ({ candidate_id: id, state: "pending", proposed_content: `text ${id}`, source_span: "0:4" });
  const decided = [];
  const client = scripted({
    memory_candidates_for: () => ["a", "b", "c"].map((id) => (decided.includes(id) ? { ...pending(id), state: "rejected" } : pending(id))),
    memory_extraction_summary: {},
    memory_decide_candidate: ({ candidateId }) => { decided.push(candidateId); return "v"; },
  });
  const d = make(client);
  await d.openReview("doc", "a.txt");
  d.toggleSelected("c");
  d.toggleSelected("a");
  d.toggleSelected("zz");
  assert.deepEqual(d.review.value.selected, ["c", "a"], "only pending proposals are selected");
  d.toggleSelected("c");
  assert.deepEqual(d.review.value.selected, ["a"]);
  d.selectAll();
  d.clearSelection();
  assert.deepEqual(d.review.value.selected, []);
  d.toggleSelected("b");
  d.toggleSelected("c");
  await d.dismissAllRemaining();
  assert.deepEqual(client.named("memory_decide_candidate").map((c) => [c.args.candidateId, c.args.decision]), [["b", "reject"], ["c", "reject"]]);
  assert.deepEqual(d.review.value.selected, []);
  assert.deepEqual(d.review.value.candidates.map((c) => c.state), ["pending", "rejected", "rejected"]);
});

test("an edited proposal is saved as its trimmed draft; a refused one stays open with its draft", async () => {
  let refuse = true;
  const client = scripted({
    memory_candidates_for: () => [{ candidate_id: "c", state: refuse ? "pending" : "accepted", proposed_content: "Ann likes tea", accepted_content: refuse ? null : "Ann likes green tea" }],
    memory_extraction_summary: {},
    memory_decide_candidate: () => { if (refuse) throw { kind: "tier1_rejected", class: "api_token_or_credential" }; return "v"; },
  });
  const d = make(client);
  await d.openReview("doc", "a.txt");
  d.startEditCandidate("c");
  assert.equal(d.review.value.ui.c.draft, "Ann likes tea");
  d.setCandidateDraft("c", "   ");
  assert.equal(d.canSaveCandidateEdit("c"), false);
  d.setCandidateDraft("c", " Ann likes green tea ");
  await d.saveCandidateEdit("c");
  assert.deepEqual(client.named("memory_decide_candidate")[0].args, { candidateId: "c", decision: "edit", editedContent: "Ann likes green tea" });
  assert.deepEqual([d.review.value.ui.c.editing, d.review.value.ui.c.draft], [true, " Ann likes green tea "]);
  assert.ok(d.review.value.ui.c.error);
  refuse = false;
  await d.saveCandidateEdit("c");
  assert.equal(d.review.value.ui.c, undefined);
  assert.equal(d.review.value.candidates[0].accepted_content, "Ann likes green tea");
});

test("Review anyway releases a held-back proposal; closing acknowledges", async () => {
  let held = true;
  const client = scripted({
    memory_candidates_for: () => [{ candidate_id: "q", state: held ? "quarantined" : "pending", proposed_content: "x", quarantine_reason: null }],
    memory_extraction_summary: {}, memory_release_candidate: () => { held = false; return "q"; }, memory_acknowledge_review: null, memory_documents: [],
  });
  const d = make(client);
  await d.openReview("doc", "a.txt");
  await d.releaseCandidate("q");
  assert.equal(d.review.value.candidates[0].state, "pending");
  d.closeReview();
  await settle();
  assert.deepEqual(client.named("memory_acknowledge_review")[0].args, { documentId: "doc" });
  assert.equal(d.review.value.state, "closed");
});

test("forgetting a document: preview, confirm, and one already gone", async () => {
  const client = scripted({ memory_forget_preview: { will_remove: [{ kind: "candidate" }] }, memory_forget: "rec", memory_documents: [] });
  const d = make(client);
  await d.startForgetDocument("doc", "a.txt");
  assert.deepEqual(d.forgetWords().lines, ["a.txt and the copy Tolvar stored will be removed.", "1 proposal read from it will be removed."]);
  await d.confirmForgetDocument();
  assert.deepEqual(client.named("memory_forget")[0].args, { entityKind: "source_document", entityId: "doc" });
  assert.equal(d.forgetDoc.value.state, "closed");

  const gone = scripted({ memory_forget_preview: { fail: { kind: "unknown_document" } }, memory_clear_gone_document_entry: false });
  const g = make(gone);
  await g.startForgetDocument("old", "b.txt", { fromRecovery: true });
  assert.deepEqual([g.forgetDoc.value.state, g.forgetWords().text, g.forgetDoc.value.canClear], ["message", "This document is already gone. Clear this entry?", true]);
  await g.clearGoneDocumentEntry();
  assert.equal(g.forgetWords().error, "That entry could not be cleared, so it is still listed. Try again later.");

  const busy = scripted({ memory_forget_preview: { will_remove: [] }, memory_forget: { fail: { kind: "reads_in_progress" } } });
  const b = make(busy);
  await b.startForgetDocument("doc", "c.txt");
  await b.confirmForgetDocument();
  assert.deepEqual([b.forgetDoc.value.state, b.forgetWords().error], ["confirm", "Nothing was forgotten: Tolvar is still using this document. Try again in a moment."]);
});

test("a finished import's review and its forget dialog name it in the display language, and follow a change of it", async () => {
  const client = scripted({
    memory_documents: [{ documentId: "chats", name: "Chats imported 5 Mar 2026", status: "ingested" }],
    memory_candidates_for: [], memory_extraction_summary: {}, memory_forget_preview: { will_remove: [{ kind: "candidate" }] },
  });
  let lang = "ar";
  const tables = { ar: [arT, arMt], en: [t, mt] };
  const d = createDocumentsStore(client, { texts: () => tables[lang][0], memoryTexts: () => tables[lang][1], viewer: viewer() });
  await d.loadDocuments();
  // The import opens its review by the id alone.
  await d.openReview("chats");
  await d.startForgetDocument("chats");
  const seen = () => ({ review: d.reviewName(), ...d.forgetWords() });
  for (const [code, name, lines] of [
    ["ar", "محادثات مستوردة في 5 مارس 2026", ["سيُزال محادثات مستوردة في 5 مارس 2026 والنسخة التي حفظها Tolvar.", "سيُزال 1 اقتراح قُرئ منه."]],
    // Switched while the dialog is open: nothing stays in the old language.
    ["en", "Chats imported 5 Mar 2026", ["Chats imported 5 Mar 2026 and the copy Tolvar stored will be removed.", "1 proposal read from it will be removed."]],
  ]) {
    lang = code;
    assert.deepEqual(seen(), { review: name, name, lines, text: null, error: null }, code);
  }

  // A refusal, and an entry already gone, reworded the same way.
  for (const [answers, act, key, ar, en] of [
    [{ memory_forget: { fail: { kind: "reads_in_progress" } } }, (x) => x.confirmForgetDocument(), "error", arT.forgetReads, t.forgetReads],
    [{ memory_forget_preview: { fail: { kind: "unknown_document" } }, memory_clear_gone_document_entry: false }, (x) => x.clearGoneDocumentEntry(), "error", arT.clearFailed, t.clearFailed],
    [{ memory_forget_preview: { fail: { kind: "unknown_document" } } }, async () => {}, "text", arT.alreadyGoneClear, t.alreadyGoneClear],
  ]) {
    lang = "ar";
    const x = createDocumentsStore(scripted({ memory_forget_preview: { will_remove: [] }, ...answers }),
      { texts: () => tables[lang][0], memoryTexts: () => tables[lang][1], viewer: viewer() });
    await x.startForgetDocument("doc", "a.txt", { fromRecovery: true });
    await act(x);
    assert.equal(x.forgetWords()[key], ar, key);
    lang = "en";
    assert.equal(x.forgetWords()[key], en, key);
  }
});

// A file the import reads in slices, as the page's File does.
const blob = (name, size) => ({
  name, size,
  slice: (start, end) => ({ arrayBuffer: async () => new Uint8Array(end - start).fill(7).buffer }),
});
const docs = () => ({ importing: { peek: () => null }, notice: { value: null }, dismissNotice() {}, loadDocuments() {}, openReview(id) { this.opened = id; } });
const importer = (client, documents = docs()) => createImportStore(client, { texts: () => t, memoryTexts: () => mt, uuid: () => "imp-1", documents });

test("an import sends its chunks in order: one for an empty file, three for 3 MiB", async () => {
  for (const [size, want] of [[0, [[0, 0]]], [3 * MIB, [[0, MIB], [1, MIB], [2, MIB]]]]) {
    let sent = 0;
    const client = scripted({
      memory_import_chunk: ({ bytes }) => (sent += bytes.length),
      memory_import_run: { kind: "ingested", document_id: "d1" },
      memory_import_status: { ...INITIAL_PROGRESS, conversations: 4, userTurns: 9, documentId: "d1" },
    });
    const m = importer(client);
    await m.startImport(blob("conversations.json", size));
    assert.deepEqual(client.named("memory_import_chunk").map((c) => [c.args.index, c.args.bytes.length]), want, String(size));
    assert.ok(client.named("memory_import_chunk").every((c) => c.args.importId === "imp-1"));
    assert.match(client.named("memory_import_run")[0].args.sourceName, /^Chats imported \d{1,2} [A-Z][a-z]{2} \d{4}$/);
    assert.deepEqual([m.panel.value.state, m.panel.value.documentId, m.panel.value.progress.conversations], ["finished", "d1", 4]);
  }
});

test("an export over 2 GiB is refused before any command", async () => {
  const client = scripted();
  const m = importer(client);
  await m.startImport(blob("big.json", 2 * 1024 * MIB + 1));
  assert.equal(client.calls.length, 0);
  assert.deepEqual(m.panel.value, { state: "failed", lines: ["This export is larger than 2 GB, so Tolvar can't import it."], models: false });
});

test("a stop while copying is honoured after the chunk under way", async () => {
  let m;
  const client = scripted({ memory_import_chunk: ({ index }) => { if (index === 0) m.cancelImport(); return (index + 1) * MIB; }, memory_import_cancel: null });
  m = importer(client);
  await m.startImport(blob("c.json", 3 * MIB));
  assert.deepEqual(client.named("memory_import_chunk").map((c) => c.args.index), [0]);
  assert.equal(client.named("memory_import_cancel").length, 1);
  assert.deepEqual(m.panel.value, { state: "stopped", text: "Import stopped. Nothing was kept." });
  assert.equal(client.named("memory_import_run").length, 0);
});

test("the run is polled every 500 ms; stopping while extracting asks first", async () => {
  let finish;
  const client = scripted({
    memory_import_chunk: 10, memory_import_cancel: null,
    memory_import_run: () => new Promise((_, reject) => { finish = reject; }),
    memory_import_status: { ...INITIAL_PROGRESS, phase: "extracting", windowsDone: 1, windowsTotal: 4, documentId: "d2" },
    memory_forget: "rec",
  });
  const m = importer(client);
  const run = m.startImport(blob("c.json", 10));
  await settle();
  assert.equal(m.panel.value.state, "running");
  assert.equal(client.timers.at(-1).ms, 500);
  const tick = client.timers.at(-1);
  tick.live = false;
  await tick.fn();
  assert.equal(m.panel.value.progress.phase, "extracting");
  await m.cancelImport();
  assert.equal(m.panel.value.state, "confirming");
  m.keepGoing();
  assert.equal(m.panel.value.state, "running");
  await m.cancelImport();
  await m.confirmStop();
  assert.equal(m.panel.value.state, "cancelling");
  assert.equal(client.named("memory_import_cancel").length, 1);
  finish({ kind: "cancelled" });
  await run;
  assert.deepEqual(client.named("memory_forget")[0].args, { entityKind: "source_document", entityId: "d2" });
  assert.deepEqual(m.panel.value, { state: "stopped", text: "Import stopped. Nothing was kept." });
  assert.ok(client.timers.every((x) => !x.live), "the poll stops");
});

test("a failed run: not an export, no model, and a duplicate", async () => {
  const run = async (answers) => {
    const client = scripted({ memory_import_chunk: 1, memory_import_status: { fail: { kind: "invalid_chat_operation", reason: "no such import" } }, ...answers });
    const documents = docs();
    const m = importer(client, documents);
    await m.startImport(blob("x.json", 1));
    return { m, documents, client };
  };
  const notExport = await run({ memory_import_run: { fail: { kind: "document_read_failed", detail: "not a ChatGPT or Claude export" } } });
  assert.deepEqual(notExport.m.panel.value, { state: "failed", lines: ["Tolvar couldn't read this file (not a ChatGPT or Claude export)."], models: false });
  const noModel = await run({ memory_import_run: { fail: { kind: "model_unavailable" } } });
  assert.deepEqual(noModel.m.panel.value.lines, ["Reading documents is unavailable right now.", "The import stopped. Nothing was kept."]);
  assert.equal(noModel.m.panel.value.models, true);
  const again = await run({ memory_import_run: { kind: "duplicate", document_id: "d3", ingested_at: "2026-05-01T00:00:00Z" } });
  assert.equal(again.m.panel.value.state, "idle");
  assert.equal(again.documents.notice.value.text, "You added this on 2026-05-01.");
});
