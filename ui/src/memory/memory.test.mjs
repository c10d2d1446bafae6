// node --test: the Memory screen's rules (rows, History, forget lines,
// small talk, links, limits) and its store against a scripted app: paging,
// search bursts, filters, forgetting a source, the detail, corrections and
// the remember sheet.
import test from "node:test";
import assert from "node:assert/strict";
import {
  shownText, rowTime, isMicTest, cutToCodePoints, canSaveCorrection, validMemoryText, acceptMemoryLink, collapseEvents, eventKindLabel,
  eventBody, eventProof, forgetLines, proofLines, decisionText, provenanceLine, filterArgs, countLine, usageLine, dayText, sourceText,
} from "./memory-rules.js";
import { createMemoryStore } from "./memory-store.js";
import t from "../strings/en/memory.js";

const settle = () => new Promise((resolve) => setImmediate(resolve));
const NOW = new Date(2026, 11, 27, 12, 0).getTime();
const row = (i, over = {}) => ({ memoryId: `m${i}`, text: `memory ${i}`, kind: "assertion", useInAnswers: true, source: "Chat", createdAt: NOW - i * 1000, ...over });

function scripted(answers = {}) {
  const calls = [];
  const timers = [];
  return {
    calls, timers,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    call: async (cmd, args) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (typeof a === "function") return a(args);
      if (a && a.fail) throw a.fail;
      return a;
    },
    setTimer: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length; },
    clearTimer: (h) => { timers[h - 1].live = false; },
    fire: () => { for (const x of timers.filter((x) => x.live)) { x.live = false; x.fn(); } },
    now: () => NOW,
  };
}
const store = (client, over = {}) => createMemoryStore(client, { texts: () => t, uuid: () => "u-1", ...over });

test("rows: the US rule, times and the count line", () => {
  for (const [text, want] of [["You told US about Lisbon", "You told us about Lisbon"], ["you  told US.", "you  told us."],
    ["The US office", "The US office"], ["you told USA", "you told USA"], ["YOU TOLD US", "YOU TOLD us"]]) {
    assert.equal(shownText(text), want, text);
  }
  for (const [ago, want] of [[59_000, "just now"], [60_000, "1 min ago"], [3_599_000, "59 min ago"], [3_600_000, "1 h ago"],
    [86_399_000, "23 h ago"], [86_400_000, "26 Dec"]]) {
    assert.equal(rowTime(NOW - ago, NOW, t).text, want, String(ago));
  }
  assert.equal(rowTime(new Date(2025, 0, 3).getTime(), NOW, t).text, "3 Jan 2025");
  assert.equal(countLine({ memories: 1, documents: 0 }, t), "1 memory, 0 documents");
  assert.equal(countLine({ memories: 0, documents: 0 }, t), "");
  // A bare date is read in UTC, so it shows the same day everywhere.
  assert.equal(dayText(Date.UTC(2026, 2, 5), NOW, t), "5 March");
});

test("limits count code points: a paste is cut to 500, an emoji is one", () => {
  assert.equal([...cutToCodePoints("x".repeat(600))].length, 500);
  const emoji = "😀".repeat(500);
  assert.equal(cutToCodePoints(emoji + "😀"), emoji);
  assert.equal(validMemoryText(emoji), true, "500 emoji are 1000 UTF-16 units but 500 characters");
  assert.equal(validMemoryText("😀".repeat(501)), false);
  assert.equal(validMemoryText("   "), false);
  assert.equal(canSaveCorrection(emoji, "old"), true);
  assert.equal(canSaveCorrection("  Lives in Porto ", "Lives in Porto"), false, "same text after trimming");
});

test("microphone tests are small talk", () => {
  for (const text of ["can you hear me?", "  Do you hear me!!", "testing mic", "Testing the microphone.", "mic check", "microphone check check 1 2 3",
    "mic check 1, 2", "testing 1 2 3", "test test", "test, testing, test 1 2", "Testing testing 1,2"]) {
    assert.equal(isMicTest(text), true, text);
  }
  for (const text of ["testing", "test 1", "can you hear me now", "my mic check is Tuesday", "testing the car", "test test test test test"]) {
    assert.equal(isMicTest(text), false, text);
  }
});

test("memory links: malformed ones are ignored", () => {
  for (const [detail, ok] of [
    [{ action: "open", memoryId: "m1" }, true], [{ action: "open", memoryId: "" }, false], [{ action: "forget", memoryId: 7 }, false],
    [{ action: "remember", memoryId: "" }, true], [{ action: "home", memoryId: "", documentId: "d1" }, false],
    [{ action: "passage", memoryId: "", documentId: "d1", passageId: "p1" }, true], [{ action: "passage", memoryId: "", documentId: "d1" }, false],
    [{ action: "delete", memoryId: "m1" }, false], [null, false],
  ]) {
    assert.equal(acceptMemoryLink(detail) !== null, ok, JSON.stringify(detail));
  }
});

test("History: five uses within one minute are one row; proof lines", () => {
  const minute = Math.floor(NOW / 60_000) * 60_000;
  const used = (id, at, text = "Dana lives in Lisbon") => ({ id, kind: "used", at, memoryId: "m1", text, count: 1 });
  const rows = collapseEvents([used(1, minute + 50_000), used(2, minute + 40_000), used(3, minute + 30_000), used(4, minute + 20_000), used(5, minute + 1000),
    used(6, minute - 1000), used(7, minute - 2000, "other")]);
  assert.deepEqual(rows.map((r) => r.repeat), [5, 1, 1]);
  assert.equal(eventKindLabel(rows[0], t), "Used (×5)");
  assert.equal(eventBody({ kind: "used", text: "", count: 3 }, t), "3 memories used in a chat answer");
  assert.equal(eventBody({ kind: "used", text: "Tea", count: 3 }, t), "“Tea” and 2 more in a chat answer");
  assert.equal(eventBody({ kind: "forgotten", entityKind: "weird" }, t), "You forgot an item");
  const at = new Date(2026, 11, 1, 9, 5).getTime();
  assert.equal(eventProof({ at, entityKind: "memory", citations: 2, verification: "purged" }, NOW, t),
    "Forgotten 1 December 09:05. Removed: a memory, 2 citations. Checked afterwards: nothing is left. Not in new exports.");
  assert.equal(eventProof({ at, entityKind: "source_document", citations: 0, verification: "queued" }, NOW, t),
    "Forgotten 1 December 09:05. Removed: a document. The final check is not finished yet (queued). Not in new exports.");
});

test("forget lines and the proof note", () => {
  const base = { will_remove: [{ kind: "memory" }, { kind: "version" }], commitments_that_lose_link: [], closes_correction_reviews: [], chat_answers_citing: 0, document_stays: null, export_dates: [] };
  assert.deepEqual(forgetLines(base, t), ["The memory will be removed."]);
  const full = { ...base, will_remove: [{ kind: "memory" }, { kind: "version" }, { kind: "version" }, { kind: "candidate" }], commitments_that_lose_link: ["c1"],
    closes_correction_reviews: ["r"], chat_answers_citing: 2, document_stays: "notes.md", export_dates: ["3 Dec", "9 Dec"], search_vectors: 1 };
  assert.deepEqual(forgetLines(full, t), [
    "The memory and its 2 versions will be removed.", "The suggestion it was saved from will be removed too.",
    "1 commitment keeps its details but will note that it relied on a memory you forgot.", "Open correction reviews on it will close.",
    "Used in 2 answers; their text is removed and they say a memory used there was forgotten.", "The document notes.md stays and still contains the text.",
    "Copies already exported on 3 Dec, 9 Dec are outside Tolvar and stay where they are."]);
  assert.deepEqual(proofLines(full, t).slice(0, 3), ["Removed: 1 memory, 2 versions, 1 suggestion, 2 citations, 1 search entry.", "It is not in new exports.",
    "1 commitment keeps its details and now notes that it relied on a memory you forgot."]);
});

test("decision texts, provenance and usage", async () => {
  for (const [error, want] of [
    [{ kind: "tier1_rejected", class: "payment_card_number" }, "Tolvar doesn't keep a payment card number. Nothing was saved."],
    [{ kind: "tier1_rejected" }, null], [{ kind: "write_blocked", reason: "storage is locked" }, "Nothing was saved: storage is locked."],
    [{ kind: "storage_failure", detail: " " }, null], [{ kind: "duplicate" }, "Nothing was saved: an unexpected error occurred."],
    [{ kind: "unknown_candidate" }, "This item wasn't found: the review has refreshed."], ["plain text", null],
  ]) {
    assert.equal(decisionText(error, t), want, JSON.stringify(error));
  }
  for (const [detail, want] of [
    [{ provenance: { source_span: null, origin: "x" } }, "Remembered by you"], [{ source: "Label", provenance: {} }, "Label"],
    [{ provenance: { source_span: [1, 2], origin: "photo in message 4" } }, "From chat"],
    [{ provenance: { source_span: [1, 2], origin: "brought from claude on 3 May" } }, "Brought from Claude"],
    [{ provenance: { source_span: [1, 2], origin: "brought from zzz x" } }, "Brought from another AI app"],
    [{ provenance: { source_span: [1, 2], origin: "plan.pdf" } }, "From document: plan.pdf"],
  ]) {
    assert.equal(provenanceLine(detail, t), want, JSON.stringify(detail));
  }
  // The app's English source labels read in the page's language, keeping what they name.
  const ar = (await import("../strings/ar/memory.js")).default;
  for (const [label, want] of [
    ["Remembered by you", "تذكّرته أنت"], ["From chat", "من محادثة"], ["From chat: Trip, day 2", "من محادثة: Trip, day 2"],
    ["From a photo in chat: Receipt", "من صورة في محادثة: Receipt"], ["Brought from Claude", "جُلبت من Claude"],
    ["From document: plan.pdf", "من المستند: plan.pdf"], ["From Gemini", "من Gemini"], ["Chat", "Chat"], [undefined, ""],
  ]) {
    assert.equal(sourceText(label, { ...t, ...ar }), want, label);
  }
  assert.equal(provenanceLine({ source: "Remembered by you", provenance: {} }, { ...t, ...ar }), "تذكّرته أنت");
  assert.equal(eventBody({ kind: "remembered", text: "Tea", source: "From chat" }, { ...t, ...ar }), "“Tea” · من محادثة");
  assert.equal(usageLine({ answers: 0 }, NOW, t), "Not used in an answer yet");
  assert.equal(usageLine({ answers: 2, last: { question: " Where? ", at: new Date(2026, 4, 2, 10).toISOString() } }, NOW, t), "Used in 2 answers  last: “Where?” 2 May");
  assert.deepEqual(filterArgs({ query: "  tea ", kindFilter: null, sourceFilter: "note", dateRange: "week", privateOnly: true, broughtFrom: null }, NOW),
    { query: "tea", source: "note", since: NOW - 7 * 86_400_000, useInAnswers: false });
});

test("a typing burst sends one list request; a late answer is dropped", async () => {
  const pending = [];
  const client = scripted({ memory_list: (args) => new Promise((resolve) => pending.push({ args, resolve })), memory_filter_counts: null });
  const s = store(client);
  for (const ch of ["d", "da", "dan"]) s.setQuery(ch);
  assert.equal(client.named("memory_list").length, 0);
  assert.equal(client.timers.filter((x) => x.live).length, 1);
  assert.equal(client.timers[0].ms, 200);
  client.fire();
  s.setQuery("dana");
  client.fire();
  assert.deepEqual(client.named("memory_list").map((c) => c.args.query), ["dan", "dana"]);
  pending[1].resolve([row(1, { text: "dana" })]);
  await settle();
  pending[0].resolve([row(2, { text: "dan" })]);
  await settle();
  assert.deepEqual(s.items.value.map((r) => r.text), ["dana"]);
});

test("the same filter twice sends nothing; a new one opens the filters", async () => {
  const client = scripted({ memory_list: [], memory_filter_counts: { kinds: {}, sources: {}, matching: 0 } });
  const s = store(client);
  s.setKindFilter("preference");
  await settle();
  s.setKindFilter("preference");
  s.setDateRange("any");
  await settle();
  assert.equal(client.named("memory_list").length, 1);
  assert.equal(client.named("memory_filter_counts").length, 1);
  assert.equal(s.filtersOpen.value, true);
  assert.equal(client.named("memory_list")[0].args.kind, "preference");
});

test("Show more pages by time and id and stops at a short page", async () => {
  // Two rows share the boundary millisecond: the id keeps the second one.
  const first = Array.from({ length: 30 }, (_, i) => row(i, { createdAt: 5000 - i }));
  first[29] = row(29, { createdAt: 4000 });
  const client = scripted({ memory_list: (args) => (args.before === undefined ? first : [row(30, { createdAt: 4000 }), row(31, { createdAt: 3000 })]), memory_filter_counts: null });
  const s = store(client);
  await s.loadList();
  assert.equal(s.hasMore.value, true);
  await s.loadMore();
  const more = client.named("memory_list")[1].args;
  assert.equal(more.before, 4000);
  assert.equal(more.beforeId, "m29");
  assert.equal(more.limit, 30);
  assert.equal(s.items.value.length, 32);
  assert.equal(s.hasMore.value, false);
  await s.loadMore();
  assert.equal(client.named("memory_list").length, 2, "no request once a page was short");
});

test("forgetting a source that was partly removed reports what went", async () => {
  let sources = [{ app: "claude", label: "Claude", memoryIds: ["a", "b", "c", "d", "e"] }];
  const client = scripted({
    memory_brought_sources: () => sources, memory_forget_source: () => { sources = [{ app: "claude", label: "Claude", memoryIds: ["d", "e"] }]; throw { kind: "storage_failure", detail: "disk" }; },
    memory_list: [], memory_filter_counts: null, memory_overview: { memories: 2, documents: 0 }, memory_review_list: [], model_state: "ready",
  });
  const s = store(client);
  s.broughtFrom.value = "claude";
  await s.startForgetSource("claude", "Claude");
  assert.deepEqual(s.sourceForgetter.value, { state: "confirm", app: "claude", label: "Claude", count: 5, error: null });
  await s.forgetSource();
  assert.deepEqual(s.proof.value.lines, ["3 memories brought from Claude were removed."]);
  assert.deepEqual(s.sourceForgetter.value, { state: "confirm", app: "claude", label: "Claude", count: 2, error: null });
  // Nothing removed at all: the held error, no proof.
  s.proof.value = null;
  await s.forgetSource();
  assert.equal(s.sourceForgetter.value.error, "forget_failed");
  assert.equal(s.proof.value, null);
});

test("History from People returns to the tab it was last opened from", () => {
  const client = scripted({ ledger_events: [] });
  const s = store(client);
  s.selectTab("people");
  s.openHeaderPage("ledger");
  s.openHeaderPage("ledger");
  assert.equal(s.memoryTab.value, "overview");
  s.selectTab("commitments");
  s.openHeaderPage("ledger");
  s.selectTab("people");
  s.openHeaderPage("ledger");
  s.openHeaderPage("ledger");
  assert.equal(s.memoryTab.value, "commitments");
});

test("a bulk forget goes one by one and stops at the first failure", async () => {
  const client = scripted({ memory_forget: (a) => { if (a.entityId === "m2") throw "the store is busy"; }, memory_list: [], memory_filter_counts: null, memory_overview: {} });
  const s = store(client);
  s.toggleSelectMode();
  for (const id of ["m1", "m2", "m3"]) s.toggleSelectedMemory(id);
  await s.forgetSelectedMemories();
  assert.deepEqual(client.named("memory_forget").map((c) => c.args.entityId), ["m1", "m2"]);
  assert.deepEqual(s.selectedIds.value, ["m2", "m3"]);
  assert.equal(s.homeError.value, "the store is busy");
  assert.equal(s.selectMode.value, true);
  assert.equal(client.named("memory_list").length, 1, "the list reloads after a partial forget");
});

test("the detail: gone, a late answer dropped, a correction's consequences on the local day", async () => {
  const before = process.env.TZ;
  process.env.TZ = "Pacific/Kiritimati"; // UTC+14: local noon is still the day before in UTC at 09:00
  try {
    const detail = { version: { memory_id: "m1", content: "Lives in Porto", kind: "assertion", effective_from: "2026-01-01T00:00:00Z" }, provenance: { source_span: null } };
    const client = scripted({
      memory_open_detail: (a) => (a.memoryId === "gone" ? Promise.reject({ kind: "unknown_memory" }) : detail), memory_history: [], memory_usage: { answers: 0 },
      memory_correct: "v2", memory_provenance: { correction_id: "c9" },
      ledger_consequence_review: { items: [{ commitment_id: "k1", decision: null, not_related: false }, { commitment_id: "k2", decision: "approved" }], couldnt_check: [] },
      ledger_due_list: [{ commitment: { commitment_id: "k1", what: "Send Ana the keys" } }],
      memory_list: [], memory_filter_counts: null, memory_overview: {}, memory_review_list: [], model_state: "ready",
    });
    client.now = () => new Date(2026, 11, 28, 9, 0).getTime();
    const s = store(client);
    await s.openMemory("gone");
    assert.equal(s.detail.value.state, "gone");
    const late = s.openMemory("m1");
    s.closeDetail();
    await late;
    assert.equal(s.detail.value.state, "closed");
    await s.openMemory("m1", "correct");
    assert.equal(s.corrector.value.state, "editing");
    s.setCorrectText("Lives in Lisbon");
    await s.saveCorrect();
    assert.equal(client.named("memory_correct")[0].args.content, "Lives in Lisbon");
    assert.equal(client.named("ledger_due_list")[0].args.asOfDate, "2026-12-28");
    const c = s.consequences.value;
    assert.equal(c.state, "review");
    assert.deepEqual(c.rows.map((r) => [r.what, r.decision]), [["Send Ana the keys", null], ["A commitment you recorded", "approved"]]);
    assert.equal(s.undecided(), 1);
  } finally {
    if (before === undefined) delete process.env.TZ;
    else process.env.TZ = before;
  }
});

test("a correction that touches no commitment shows no consequences", async () => {
  const client = scripted({
    memory_open_detail: { version: { memory_id: "m1", content: "a", kind: "assertion" } }, memory_history: [], memory_usage: null,
    memory_correct: "v2", memory_provenance: { correction_id: "c1" }, ledger_consequence_review: { items: [], couldnt_check: [] },
  });
  const s = store(client);
  await s.openMemory("m1", "correct");
  s.setCorrectText("b");
  await s.saveCorrect();
  assert.equal(s.consequences.value.state, "closed");
  assert.equal(client.named("ledger_due_list").length, 0);
});

test("remember sheet: a mic test is small talk, then Save anyway saves it at once", async () => {
  const client = scripted({ memory_check_chit_chat: false, memory_remember: "m9", memory_list: [], memory_filter_counts: null, memory_overview: {}, memory_review_list: [] });
  const s = store(client);
  s.openRemember();
  s.setRememberText("testing 1 2 3");
  await s.submitRemember();
  assert.equal(s.smallTalk.value, true);
  assert.equal(s.sheet.value.state, "compose");
  assert.equal(client.named("memory_remember").length, 0);
  await s.submitRemember();
  assert.equal(client.named("memory_remember").length, 1);
  assert.equal(client.named("memory_known_conflict").length, 0);
  assert.equal(s.sheet.value.state, "closed");
});

test("remember sheet: suggestions that arrive after closing are dismissed", async () => {
  let arrive;
  const client = scripted({
    memory_check_chit_chat: false, memory_known_conflict: false, memory_remember: "m9", memory_decide_candidate: null,
    chat_remember_text: () => new Promise((resolve) => { arrive = resolve; }), memory_list: [], memory_filter_counts: null, memory_overview: {}, memory_review_list: [],
  });
  const s = store(client);
  s.openRemember("My sister Dana lives in Lisbon." + "x".repeat(600));
  assert.equal([...s.sheet.value.text].length, 500);
  s.setRememberText("My sister Dana lives in Lisbon.");
  const run = s.submitRemember();
  await settle();
  assert.equal(s.sheet.value.saved, true);
  s.closeRemember();
  arrive([{ candidateId: "c1", content: "Dana is your sister" }, { candidateId: "c2", content: "Dana lives in Lisbon" }]);
  await run;
  assert.equal(s.sheet.value.state, "closed");
  assert.deepEqual(client.named("memory_decide_candidate").map((c) => [c.args.candidateId, c.args.decision]), [["c1", "reject"], ["c2", "reject"]]);
});

test("remember sheet: the saved sentence is not offered again beside what else it suggests", async () => {
  const client = scripted({
    memory_check_chit_chat: false, memory_known_conflict: false, memory_remember: "m9", memory_decide_candidate: null,
    chat_remember_text: [{ candidateId: "c1", content: "my sister Dana lives in Lisbon" }, { candidateId: "c2", content: "Dana is your sister" }],
    memory_list: [], memory_filter_counts: null, memory_overview: {}, memory_review_list: [],
  });
  const s = store(client);
  s.openRemember("My sister Dana lives in Lisbon.");
  await s.submitRemember();
  assert.equal(s.sheet.value.state, "review");
  assert.deepEqual(s.sheet.value.cards.map((c) => c.content), ["Dana is your sister"]);
  assert.deepEqual(client.named("memory_decide_candidate").map((c) => [c.args.candidateId, c.args.decision]), [["c1", "reject"]]);
});

test("review queue: a failed accept keeps the card with the decision text", async () => {
  const client = scripted({
    memory_review_list: [{ candidateId: "c1", content: "Likes tea", source: "Chat", privateByDefault: true, conflict: null }],
    memory_decide_candidate: { fail: { kind: "write_blocked", reason: "storage is not verified" } },
  });
  const s = store(client);
  await s.loadReview();
  assert.equal(s.review.value[0].useInAnswers, false);
  await s.acceptReview("c1");
  assert.deepEqual(client.named("memory_decide_candidate")[0].args, { candidateId: "c1", decision: "accept", editedContent: null, useInAnswers: false });
  assert.equal(s.review.value[0].state, "pending");
  assert.equal(s.review.value[0].error, "Nothing was saved: storage is not verified.");
});
