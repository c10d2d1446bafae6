// node --test: the tool approval queue (arrivals, ends, answers and their
// failures), the card's note line, and the tool log's words and paging.
import test from "node:test";
import assert from "node:assert/strict";
import { createToolApprovals, readRequest, noteLine } from "./approvals.js";
import { createToolLog, metaLine, appendOlder, clearedNote, PAGE } from "./tool-log.js";
import en from "../strings/en/tools.js";

const req = (id, more = {}) => ({ actionId: id, title: `Tool ${id}`, summary: "s", arguments: "{}", effect: "read", source: { kind: "built_in" }, allowInConversation: true, ...more });
const ask = (id, more) => ({ type: "toolApproval", request: req(id, more) });
const end = (id) => ({ type: "toolEnded", actionId: id });

// A command sender whose answers the test releases one by one.
function scripted() {
  const sent = [];
  const pending = [];
  const call = (name, args) => new Promise((resolve, reject) => {
    sent.push([name, args]);
    pending.push({ resolve, reject });
  });
  return { sent, call, ok: () => pending.shift().resolve(null), fail: (error) => pending.shift().reject(error) };
}

const view = (q) => ({
  current: q.current.value?.actionId ?? null,
  waiting: q.waiting.value.map((r) => r.actionId),
  busy: q.busy.value,
  error: q.error.value,
  gone: q.gone.value,
});
const settle = () => new Promise((r) => setImmediate(r));

test("arrivals queue in order; repeats and ended actions never show again", () => {
  const q = createToolApprovals(scripted().call, () => en.card);
  q.onEvent(ask("a"));
  q.onEvent(ask("b"));
  q.onEvent(ask("c"));
  q.onEvent(ask("a"));
  q.onEvent(ask("b"));
  q.onEvent({ type: "toolApproval", request: { title: "no id" } });
  q.onEvent({ type: "token", text: "x" });
  assert.deepEqual(view(q), { current: "a", waiting: ["b", "c"], busy: false, error: null, gone: null });
  // Ended on the app's side: a waiting one leaves the list, the current one advances.
  q.onEvent(end("c"));
  assert.deepEqual(view(q).waiting, ["b"]);
  q.onEvent(end("a"));
  assert.deepEqual([view(q).current, view(q).waiting], ["b", []]);
  q.onEvent(ask("a"));
  q.onEvent(ask("c"));
  assert.deepEqual([view(q).current, view(q).waiting], ["b", []]);
  q.onEvent(end("b"));
  assert.equal(view(q).current, null);
  q.onEvent(ask("d"));
  assert.equal(view(q).current, "d");
});

test("answers: sent once, then the next request; failures keep or drop the card", async () => {
  const wire = scripted();
  const q = createToolApprovals(wire.call, () => en.card);
  q.onEvent(ask("a"));
  q.onEvent(ask("b", { allowInConversation: false }));
  q.onEvent(ask("c"));

  // A failure that is not "no longer waiting" keeps the request, buttons back.
  q.answer("allow_once");
  assert.equal(view(q).busy, true);
  q.answer("deny"); // busy: ignored
  wire.fail({ kind: "storage_failure", message: "x" });
  await settle();
  assert.deepEqual(view(q), { current: "a", waiting: ["b", "c"], busy: false, error: en.card.sendFailed, gone: null });

  q.answer("allow_in_conversation");
  assert.equal(view(q).error, null);
  wire.ok();
  await settle();
  assert.deepEqual(view(q), { current: "b", waiting: ["c"], busy: false, error: null, gone: null });

  // Not offered for this request: nothing is sent.
  await q.answer("allow_in_conversation");
  assert.equal(wire.sent.length, 2);

  q.answer("deny");
  wire.fail({ kind: "tool_refused", code: "not_waiting", detail: "gone" });
  await settle();
  assert.deepEqual(view(q), { current: "c", waiting: [], busy: false, error: null, gone: en.card.gone });
  q.onEvent(ask("b"));
  assert.deepEqual(view(q).waiting, []);

  // Ended while the answer was on its way: the answer moves nothing further.
  q.answer("allow_once");
  q.onEvent(ask("d"));
  q.onEvent(end("c"));
  wire.ok();
  await settle();
  assert.deepEqual(view(q), { current: "d", waiting: [], busy: false, error: null, gone: null });

  assert.deepEqual(wire.sent.map(([, a]) => [a.actionId, a.decision]), [
    ["a", "allow_once"], ["a", "allow_in_conversation"], ["b", "deny"], ["c", "allow_once"],
  ]);
  assert.ok(wire.sent.every(([name]) => name === "tools_decide"));

  q.answer("deny");
  wire.fail({ kind: "tool_refused", code: "not_waiting" });
  await settle();
  assert.deepEqual([view(q).current, view(q).gone], [null, en.card.gone]);
  q.dismissGone();
  assert.equal(view(q).gone, null);
  await q.answer("deny"); // nothing on the card
  assert.equal(wire.sent.length, 5);
});

test("a language change clears the error line and the gone note", async () => {
  const wire = scripted();
  const q = createToolApprovals(wire.call, () => en.card);
  q.onEvent(ask("a"));
  q.answer("deny");
  wire.fail(new Error("closed"));
  await settle();
  assert.equal(view(q).error, en.card.sendFailed);
  q.clearNotes();
  assert.deepEqual([view(q).current, view(q).error], ["a", null]);
});

test("requests as the card reads them, and the note line per source and effect", () => {
  assert.equal(readRequest({ title: "x" }), null);
  assert.equal(readRequest(null), null);
  const read = readRequest({ actionId: "a", tool: "folder_read", effect: "odd", allowInConversation: "yes" });
  assert.deepEqual([read.title, read.effect, read.source.kind, read.allowInConversation], ["folder_read", "write", "built_in", false]);
  const tail = en.card.nothingLeaves;
  for (const [effect, kind, want] of [
    ["read", "mcp", `${en.card.noteOutside} ${tail}`],
    ["info", "open_api", `${en.card.noteOutside} ${tail}`],
    ["write", "built_in", `This tool changes something. It asks every time. ${tail}`],
    ["read", "built_in", `This tool reads information on this device. ${tail}`],
    ["info", "built_in", tail],
    ["web", "built_in", tail],
  ]) {
    assert.equal(noteLine({ effect, source: { kind } }, en.card), want, `${effect} ${kind}`);
  }
});

test("log rows: status, effect and approver words in the meta line", () => {
  const t = en.log;
  const when = (ms) => `@${ms}`;
  for (const [row, want] of [
    [{ createdMs: 1, effect: "info", approvedBy: "not_needed" }, "@1 · Reads nothing of yours · Approved by: Not needed"],
    [{ createdMs: 2, effect: "read", approvedBy: "person" }, "@2 · Reads your information · Approved by: You"],
    [{ createdMs: 3, effect: "write", approvedBy: "conversation" }, "@3 · Changes something · Approved by: You, earlier in this chat"],
    [{ createdMs: 4, effect: "web", approvedBy: null }, "@4 · Connects to the web"],
  ]) {
    assert.equal(metaLine(row, t, when), want);
  }
  assert.deepEqual(["awaiting_approval", "approved", "denied", "succeeded", "failed"].map((s) => t.status[s]),
    ["Waiting for you", "Running", "Denied", "Done", "Failed"]);
  assert.deepEqual(
    [clearedNote(3, t), clearedNote(1, t), clearedNote(0, t)],
    ["Cleared 3 finished actions.", "Cleared 1 finished action.", "Nothing to clear."],
  );
  assert.deepEqual(appendOlder([{ id: "a" }, { id: "b" }], [{ id: "b" }, { id: "c" }]).map((r) => r.id), ["a", "b", "c"]);
});

// The app's paging: newest first, then before the cursor's time, or at its
// time and listed after it.
function logServer(rows) {
  const calls = [];
  const order = rows.map((r, i) => ({ ...r, rowid: i })).sort((a, b) => b.createdMs - a.createdMs || b.rowid - a.rowid);
  let stored = order;
  const call = async (name, args) => {
    calls.push([name, args]);
    if (name === "tools_action_log_clear") {
      const n = stored.filter((r) => r.status !== "awaiting_approval" && r.status !== "approved").length;
      stored = stored.filter((r) => r.status === "awaiting_approval" || r.status === "approved");
      return n;
    }
    let from = 0;
    if (args.beforeMs !== undefined) {
      const cursor = stored.find((r) => r.id === args.beforeId);
      from = stored.findIndex((r) => r.createdMs < args.beforeMs || (cursor && r.createdMs === args.beforeMs && r.rowid < cursor.rowid));
      if (from < 0) return [];
    }
    return stored.slice(from, from + args.limit);
  };
  return { call, calls };
}

test("the log pages by the oldest row's time and id, each row once, then clears", async () => {
  // 120 rows, eight to a millisecond: a page boundary falls inside one.
  const rows = Array.from({ length: 120 }, (_, i) => ({ id: `r${i}`, createdMs: 1000 + Math.floor(i / 8), status: i === 0 ? "approved" : "succeeded" }));
  const server = logServer(rows);
  const log = createToolLog(server.call, () => en.log);
  await log.load();
  assert.equal(log.rows.value.length, PAGE);
  assert.equal(log.more.value, true);
  await log.older();
  await log.older();
  assert.equal(log.more.value, false);
  await log.older(); // the last page was short: nothing more is asked
  const ids = log.rows.value.map((r) => r.id);
  assert.equal(ids.length, 120);
  assert.equal(new Set(ids).size, 120);
  assert.equal(ids[0], "r119");
  assert.deepEqual(server.calls[1][1], { limit: PAGE, beforeMs: 1008, beforeId: "r70" });
  assert.equal(server.calls.length, 3);

  await log.clear();
  assert.equal(log.note.value, "Cleared 119 finished actions.");
  assert.deepEqual(log.rows.value.map((r) => r.id), ["r0"]);
  assert.equal(log.more.value, false);
});

test("a log that cannot be read or cleared says so", async () => {
  let fail = true;
  const log = createToolLog(async (name) => {
    if (fail) throw new Error("closed");
    return name === "tools_action_log_clear" ? 0 : [{ id: "x", createdMs: 1 }];
  }, () => en.log);
  await log.load();
  assert.deepEqual([log.failed.value, log.loading.value, log.rows.value.length], [true, false, 0]);
  fail = false;
  await log.load();
  assert.deepEqual([log.failed.value, log.rows.value.length], [false, 1]);
  await log.clear();
  assert.equal(log.note.value, "Nothing to clear.");
  fail = true;
  await log.clear();
  assert.equal(log.note.value, en.log.clearFailed);
});
