// node --test: compare mode's rules (second-model options, the pair's
// memory figure, parallel sides, status lines, the panel's texts) and its
// store against a scripted client and real channels.
import test from "node:test";
import assert from "node:assert/strict";
import { signal } from "@preact/signals";

import { deliver, Channel } from "../ipc/channel.js";
import { createChatStore } from "./chat-store.js";
import { attachCompare } from "./compare-store.js";
import {
  engineKind, isParallel, compareAvailable, secondOptions, secondProblem, statusLines, pickerRows, sideBody, panelStatus, panelFoot, canKeep,
} from "./compare.js";
import t from "../strings/en/compare.js";

const GIB = 1024 ** 3;
const tick = () => new Promise((r) => setTimeout(r, 0));
const settle = async () => { for (let i = 0; i < 6; i += 1) await tick(); };

test("a pair of local models is judged by its sizes times 1.2, and the picker shows that figure", () => {
  const models = [
    { id: "six", name: "Six", sizeBytes: 6 * GIB },
    { id: "four", name: "Four", sizeBytes: 4 * GIB },
    { id: "one", name: "One", sizeBytes: 1 * GIB },
    { id: "huge", name: "Huge", sizeBytes: 2 * GIB, fit: "tooBig" },
    { id: "nosize", name: "No size" },
  ];
  const options = [{ value: "", label: "Default model" }, ...models.map((m) => ({ value: m.id, label: m.name, meta: " · x" }))];
  const usableRam = 11 * GIB;
  const { rows, memoryLimited } = secondOptions(options, t, { main: "six", models, usableRam });
  assert.deepEqual(rows.map((r) => [r.value, r.disabled]), [["", false], ["four", true], ["one", false], ["huge", true], ["nosize", false]]);
  assert.equal(memoryLimited, true);
  assert.equal(rows[1].label, "Four (Too large to run alongside your active model)");
  assert.equal(rows[1].meta, " · x · Too large to run alongside your active model");
  const picker = pickerRows(rows, t, { main: "six", mainName: "Six", models, second: "one" });
  assert.deepEqual(picker.map((r) => [r.value, r.badge, r.line, r.checked]), [
    ["four", "4.0 GB", "Too large to run alongside your active model (12.0 GB combined RAM)", false],
    ["one", "1.0 GB", "Fits alongside Six (8.4 GB combined)", true],
    ["huge", "2.0 GB", "Too large to run alongside your active model (9.6 GB combined RAM)", false],
    ["nosize", "", "Both models answer at the same time.", false],
  ]);
  // Memory unknown, or a cloud main model: nothing is judged.
  assert.equal(secondOptions(options, t, { main: "six", models }).rows[1].disabled, false);
  assert.equal(secondOptions(options, t, { main: "cloud:p/m", models, usableRam }).rows.find((r) => r.value === "four").disabled, false);
  // A chosen second model that is gone is listed, disabled.
  const gone = secondOptions(options, t, { main: "six", second: "cloud:work/gpt", models, usableRam }).rows.at(-1);
  assert.deepEqual([gone.label, gone.group, gone.disabled], ["work · gpt (not available)", "Your servers", true]);
  assert.equal(secondOptions(options, t, { main: "six", second: "old", models }).rows.at(-1).label, "old (not available)");
});

test("engine kinds decide whether both answer at once", () => {
  const models = [{ id: "sys", source: "system" }, { id: "a" }, { id: "b" }];
  assert.deepEqual(["cloud:p/m", "link:dev1/m", "system-phi-silica", "sys", "a"].map((k) => engineKind(k, models)),
    ["cloud", "link:dev1", "system", "system", "local-gguf"]);
  for (const [left, right, want] of [
    ["cloud:p/m", "a", false], ["a", "cloud:p/m", false], ["sys", "a", true], ["a", "b", false],
    ["link:d/m", "a", true], ["link:d/m", "link:d/n", false], ["link:d/m", "link:e/n", true],
  ]) assert.equal(isParallel(left, right, models), want, `${left} ${right}`);
  assert.equal(compareAvailable([{ id: "a" }], []), false);
  assert.equal(compareAvailable([{ id: "a" }], [{ value: "cloud:p/m" }, { value: "cloud:p/x", disabled: true }]), true);
});

test("the second model's problems and the status lines under the composer", () => {
  const rows = [{ value: "" }, { value: "b" }, { value: "c", disabled: true }];
  for (const [args, want] of [
    [{ main: "a", second: "" }, "empty"], [{ main: "a", second: "a" }, "same"], [{ main: "a", second: "b", again: true }, "same"],
    [{ main: "a", second: "c" }, "unusable"], [{ main: "a", second: "gone" }, "unusable"], [{ main: "a", second: "b" }, null],
  ]) assert.equal(secondProblem({ ...args, rows }), want, JSON.stringify(args));
  assert.deepEqual(statusLines({ problem: "empty" }, t), [t.isOn, t.pickSecond]);
  assert.deepEqual(statusLines({ problem: "same", memoryLimited: true }, t), [t.pickDifferent, t.memoryDisabled]);
  assert.deepEqual(statusLines({ problem: "unusable" }, t), [t.pickAnother]);
  assert.deepEqual(statusLines({ problem: null, cloud: true, parallel: true }, t), [t.cloudInTurn]);
  assert.deepEqual(statusLines({ problem: null, parallel: true }, t), [t.atOnce]);
  assert.deepEqual(statusLines({ problem: null }, t), [t.inTurn]);
});

test("the panel's bodies, status and foot", () => {
  const open = { closed: false, text: "", error: null };
  const done = (text, finish = "stop") => ({ closed: true, text, error: null, finish });
  assert.equal(sideBody(open, { which: "right", parallel: false, otherClosed: false }), "waiting");
  assert.equal(sideBody(open, { which: "right", parallel: true, otherClosed: false }), "working");
  assert.equal(sideBody(open, { which: "left", cloud: true, asking: true }), "consent");
  assert.equal(sideBody({ closed: true, text: "", error: { kind: "consent_denied", message: "x" } }, { which: "left" }), "consentError");
  assert.equal(sideBody({ closed: true, text: "", error: { kind: "engine", message: "x" } }, { which: "left" }), "error");
  assert.equal(sideBody(done(""), { which: "right" }), "stopped");
  assert.equal(panelStatus(done("a"), done("", "cancelled"), t), t.stoppedSecond);
  assert.equal(panelStatus(done("a"), done("b"), t), t.bothReady);
  assert.equal(panelStatus(done("a"), open, t), t.firstDone);
  assert.equal(panelFoot(done(""), done(""), {}, t), t.neither);
  assert.equal(panelFoot(done("a"), done(""), { cloud: true }, t), t.deletedCloud);
  assert.equal(panelFoot(done("a"), open, {}, t), "");
  assert.equal(canKeep(done("a"), open), false);
  assert.equal(canKeep(done("a"), done("b"), { asking: true }), false);
  assert.equal(canKeep(done("a"), done("b")), true);
});

// ----- the store -----

function scripted(script) {
  const calls = [];
  const client = {
    calls,
    call: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const entry = script[cmd];
      if (entry === undefined) throw `Command ${cmd} not found`;
      return typeof entry === "function" ? entry(args) : entry;
    },
    channel: () => { const ch = new Channel(); ch.sent = 0; return ch; },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h),
  };
  return client;
}
const emit = (ch, ...events) => { for (const message of events) deliver(ch.id, { index: ch.sent++, message }); };
const doneEvent = (id, content) => ({ type: "done", finish: "stop", message: { id, role: "assistant", content, finish: "stop" } });

function setup(script = {}) {
  let answer;
  const kept = [{ id: "u1", role: "user", content: "Hi" }, { id: "l1", role: "assistant", content: "left" }];
  const client = scripted({
    models_installed: [{ id: "a", name: "A" }, { id: "b", name: "B" }],
    settings_get: { defaultModel: "a" },
    chat_messages: [],
    chat_thread_create: { id: "t1", title: "", updatedAt: 1 },
    chat_compare_send: () => new Promise((r) => { answer = r; }),
    chat_compare_keep: kept,
    chat_compare_close: kept,
    chat_stop: null,
    chat_thread_update: { id: "t1" },
    ...script,
  });
  const store = createChatStore(client, { engine: signal({ type: "ready", model: "a" }) });
  const compare = attachCompare(store, client, t, { nameOf: (k) => k.toUpperCase() });
  return { client, store, compare, answer: (v) => answer(v) };
}

test("a comparison streams both sides, keeps the busy mark and keeps one answer", async () => {
  const { client, store, compare, answer } = setup();
  await store.refreshModelsAndAssistants();
  compare.setSecond("b");
  const sending = compare.sendCompare("  Hi  ");
  await settle();
  const c = store.comparison.value;
  assert.equal(store.busy.value, true);
  assert.equal(await store.sendMessage("Another"), false);
  assert.equal(store.messages.value.at(-1).content, "Hi");
  const sent = client.calls.find((x) => x.cmd === "chat_compare_send").args;
  assert.deepEqual([sent.text, sent.left.model, sent.right.model, sent.threadId], ["Hi", "a", "b", "t1"]);
  answer({ userMessageId: "u1", leftMessageId: "l1", rightMessageId: "r1", parallel: false });
  assert.equal(await sending, true);
  assert.equal(store.messages.value.at(-1).id, "u1");
  emit(c.left.channel, { type: "token", text: "le" }, doneEvent("l1", "left"));
  emit(c.right.channel, doneEvent("r1", "right"));
  assert.equal(c.right.stream.state.value.done.content, "right");
  assert.equal(await compare.keepAnswer("left"), true);
  assert.deepEqual(client.calls.find((x) => x.cmd === "chat_compare_keep").args, { keepId: "l1", discardId: "r1" });
  assert.deepEqual([store.comparison.value, store.busy.value, compare.live.value],
    [null, false, "Kept the answer from A. The other answer was deleted."]);
  assert.deepEqual(store.messages.value.map((m) => m.id), ["u1", "l1"]);
});

test("a stop or close asked for before the send answers is carried out once the ids arrive", async () => {
  for (const wish of ["stop", "close", "leave"]) {
    const { client, store, compare, answer } = setup();
    await store.refreshModelsAndAssistants();
    compare.setSecond("b");
    const sending = compare.sendCompare("Hi");
    await settle();
    if (wish === "stop") await compare.stopCompare();
    if (wish === "close") await compare.closeCompare();
    if (wish === "leave") await store.openThread("t2"); // another thread: the comparison is dropped, its close remembered
    assert.equal(client.calls.filter((x) => x.cmd === "chat_stop" || x.cmd === "chat_compare_close").length, 0, wish);
    answer({ userMessageId: "u1", leftMessageId: "l1", rightMessageId: "r1", parallel: true });
    await sending;
    await settle();
    const sent = client.calls.filter((x) => x.cmd === "chat_stop" || x.cmd === "chat_compare_close").map((x) => [x.cmd, x.args]);
    if (wish === "stop") {
      assert.deepEqual(sent, [["chat_stop", { messageId: "l1" }], ["chat_stop", { messageId: "r1" }]]);
      assert.notEqual(store.comparison.value, null); // stopped sides stay to be kept or closed
    } else {
      assert.deepEqual(sent, [["chat_compare_close", { threadId: "t1", userMessageId: "u1" }]], wish);
      assert.equal(store.comparison.value, null);
      assert.equal(store.busy.value, false);
    }
  }
});

test("a failed send leaves the thread as it was and says why; choosing the second model as the main one asks for another", async () => {
  const { store, compare } = setup({ chat_compare_send: () => { throw { kind: "engine", message: "The engine stopped." }; } });
  await store.refreshModelsAndAssistants();
  compare.setSecond("b");
  assert.equal(await compare.sendCompare("Hi"), false);
  assert.deepEqual(store.messages.value, []);
  assert.match(store.chatNotice.value, /^Your message was not sent to either model: .+\.$/);
  assert.deepEqual([store.comparison.value, store.busy.value], [null, false]);
  await store.chooseModel("b");
  assert.deepEqual([compare.second.value, compare.again.value, store.selectedModelKey.value], ["", true, "b"]);
  assert.equal(secondProblem({ main: "b", second: "", again: compare.again.value, rows: [] }), "empty");
  compare.setSecond("a");
  assert.equal(compare.again.value, false);
});

test("closing after both answered keeps both as versions; a failed keep keeps both on screen", async () => {
  const { client, store, compare, answer } = setup({ chat_compare_keep: () => { throw { kind: "store", message: "Disk full." }; } });
  await store.refreshModelsAndAssistants();
  compare.setSecond("b");
  const sending = compare.sendCompare("Hi");
  await settle();
  const c = store.comparison.value;
  answer({ userMessageId: "u1", leftMessageId: "l1", rightMessageId: "r1", parallel: false });
  await sending;
  emit(c.left.channel, doneEvent("l1", "left"));
  emit(c.right.channel, doneEvent("r1", "right"));
  assert.equal(await compare.keepAnswer("right"), false);
  assert.match(compare.error.value, /^This answer could not be kept: .+\. Both answers are still here\.$/);
  assert.notEqual(store.comparison.value, null);
  assert.equal(await compare.closeCompare(), true);
  assert.deepEqual(client.calls.at(-1), { cmd: "chat_compare_close", args: { threadId: "t1", userMessageId: "u1" } });
  assert.deepEqual([compare.live.value, compare.error.value, store.comparison.value], [t.closedBoth, null, null]);
});
