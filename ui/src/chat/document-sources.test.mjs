// node --test: how a citation reads, the quote's clamp, byte offsets turned
// into string positions, and the passage viewer's states.
import test from "node:test";
import assert from "node:assert/strict";

import { sourceKind, clampQuote, byteToIndex, passageParts, passageState, createPassageViewer, chatTime } from "./document-sources.js";

test("a citation reads by its file name", () => {
  const messages = [{ id: "m-1", createdAt: new Date(2026, 0, 2, 9, 5).getTime() }];
  const cases = [
    [{ fileName: "notes.md", forgotten: true }, { kind: "forgotten" }],
    [{ fileName: "chat message m-1" }, { kind: "this-chat", messageId: "m-1", createdAt: messages[0].createdAt }],
    [{ fileName: "chat message m-9" }, { kind: "other-chat" }],
    [{ fileName: "chat message " }, { kind: "other-chat" }],
    [{ fileName: "brought from claude" }, { kind: "brought", app: "Claude" }],
    [{ fileName: "brought from toString" }, { kind: "brought", app: "" }],
    [{ fileName: "brought from " }, { kind: "brought", app: "" }],
    [{ fileName: "typed in Remember" }, { kind: "remembered" }],
    [{ fileName: "<b>plan</b>.pdf" }, { kind: "file", name: "<b>plan</b>.pdf" }],
  ];
  for (const [source, want] of cases) assert.deepEqual(sourceKind(source, messages), want, source.fileName);
  assert.equal(chatTime(messages[0].createdAt), "9:05");
});

test("the quote is clamped to 180 characters or 3 lines, at a late space", () => {
  const words = "word ".repeat(60).trim(); // 299 characters, spaces every 5
  const long = clampQuote(words);
  assert.equal(long.clamped, true);
  assert.ok(long.text.endsWith("word…"), long.text.slice(-10));
  assert.ok(Array.from(long.text).length <= 181);
  // No space past 60 % of the limit: cut at the limit itself.
  const solid = clampQuote("ab " + "x".repeat(300));
  assert.equal(Array.from(solid.text).length, 181);
  // Code points count once and are never split.
  const emoji = clampQuote("😀".repeat(200));
  assert.equal(emoji.text, "😀".repeat(180) + "…");
  const lines = clampQuote("one\ntwo\nthree\nfour");
  assert.deepEqual(lines, { text: "one\ntwo\nthree…", clamped: true });
  assert.deepEqual(clampQuote("one\ntwo\nthree"), { text: "one\ntwo\nthree", clamped: false });
  assert.deepEqual(clampQuote("x".repeat(180)), { text: "x".repeat(180), clamped: false });
});

test("byte offsets become string positions", () => {
  const text = "aé€😀b"; // bytes 1, 2, 3, 4, 1
  const cases = [[0, 0], [1, 1], [3, 2], [6, 3], [10, 5], [11, 6], [99, 6], [2, 1], [8, 3], [-4, 0], [NaN, 0]];
  for (const [bytes, index] of cases) assert.equal(byteToIndex(text, bytes), index, `byte ${bytes}`);
  // The span the core cites as bytes 3..10 is "€😀".
  assert.deepEqual(passageParts(text, 3, 10), { before: "aé", marked: "€😀", after: "b" });
  // An end before the start marks nothing.
  assert.deepEqual(passageParts(text, 6, 1), { before: "aé€", marked: "", after: "😀b" });
});

test("the command's answer gives the viewer's state", () => {
  const ids = { documentId: "d", passageId: "p" };
  const ready = passageState({ status: "ready", fileName: "n.md", text: "Ünïcode text", charStart: 2, charEnd: 8 }, ids);
  assert.deepEqual(ready, { status: "ready", documentId: "d", passageId: "p", name: "n.md", before: "Ü", marked: "nïcod", after: "e text" });
  assert.deepEqual(passageState({ status: "forgotten" }, ids), { status: "forgotten" });
  for (const answer of [{ status: "unreadable" }, { status: "ready" }, null, { status: "other", text: "x" }]) {
    assert.deepEqual(passageState(answer, ids), { status: "unreadable" }, JSON.stringify(answer));
  }
});

test("the viewer shows the latest open, and a failure as unreadable", async () => {
  const pending = new Map();
  const calls = [];
  const viewer = createPassageViewer((cmd, args) => {
    calls.push([cmd, args]);
    return new Promise((resolve, reject) => pending.set(args.passageId, { resolve, reject }));
  });
  const first = viewer.open("d", "p1");
  assert.equal(viewer.passage.value.status, "loading");
  const second = viewer.open("d", "p2");
  pending.get("p2").resolve({ status: "ready", fileName: "b.md", text: "abc", charStart: 1, charEnd: 2 });
  await second;
  pending.get("p1").resolve({ status: "forgotten" });
  await first;
  assert.equal(viewer.passage.value.status, "ready");
  assert.equal(viewer.passage.value.marked, "b");
  assert.deepEqual(calls[0], ["memory_document_passage", { documentId: "d", passageId: "p1" }]);

  const third = viewer.open("d", "p3");
  pending.get("p3").reject("Command memory_document_passage failed");
  await third;
  assert.deepEqual(viewer.passage.value, { status: "unreadable" });

  const late = viewer.open("d", "p4");
  viewer.close();
  pending.get("p4").resolve({ status: "forgotten" });
  await late;
  assert.deepEqual(viewer.passage.value, { status: "closed" });
});
