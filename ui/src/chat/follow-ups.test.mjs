// node --test: when a finished reply asks for follow-up questions, what is
// kept of the answer, and what clears them.
import test from "node:test";
import assert from "node:assert/strict";
import { signal } from "@preact/signals";

import { createFollowUps, fillComposer } from "./follow-ups.js";

function setup({ settings = {}, temporary = null, models = [{ id: "tiny", speed: "fast" }], answer = ["  One? ", "", "Two?", "Three?", "Four?"] } = {}) {
  const finished = [];
  const chat = {
    openThreadId: signal("t1"), temporary: signal(temporary), selectedModelKey: signal("tiny"), installedModels: signal(models),
    activeReply: signal(null), onReplyFinished: (fn) => finished.push(fn),
  };
  const calls = [];
  const client = { call: async (cmd, args) => { calls.push({ cmd, args }); if (answer instanceof Error) throw answer; return answer; } };
  const f = createFollowUps(client, { chat, settings: () => settings });
  const finish = async (message) => { for (const fn of finished) await fn(message); };
  return { f, chat, calls, finish };
}

const local = { id: "m1", finish: "stop", modelRef: { provider: "local", model: "tiny" } };

test("a finished local reply asks once and keeps three trimmed questions", async () => {
  const { f, chat, calls, finish } = setup();
  await finish(local);
  assert.deepEqual(calls, [{ cmd: "chat_follow_ups", args: { threadId: "t1" } }]);
  assert.deepEqual(f.shownFor([{ id: "m0" }, { id: "m1" }], false), ["One?", "Two?", "Three?"]);
  assert.equal(f.shownFor([{ id: "m1" }, { id: "m2" }], false), null, "only under that reply");
  assert.equal(f.shownFor([{ id: "m1" }], true), null, "not while streaming");
  f.choose("Two?");
  assert.deepEqual(fillComposer.value, { text: "Two?", trailingSpace: true });
  assert.equal(f.current.value, null);
  await finish(local);
  chat.activeReply.value = { threadId: "t1" };
  assert.equal(f.current.value, null, "a send clears them");
});

test("nothing is asked for a failed, server or slow reply, or with the setting off", async () => {
  const cases = [
    ["failed", {}, { ...local, finish: "error" }],
    ["setting off", { settings: { chatFollowUps: false } }, local],
    ["server", {}, { ...local, modelRef: { provider: "server:abc", model: "big" } }],
    ["slow", { models: [{ id: "tiny", speed: "slow" }] }, local],
  ];
  for (const [name, options, message] of cases) {
    const { f, calls, finish } = setup(options);
    await finish(message);
    assert.deepEqual(calls, [], name);
    assert.equal(f.current.value, null, name);
  }
});

test("a stopped reply and a private chat's reply still ask", async () => {
  for (const [name, options, message] of [
    ["stopped", {}, { ...local, finish: "cancelled" }],
    ["private", { temporary: { threadId: "t1" } }, local],
  ]) {
    const { f, calls, finish } = setup(options);
    await finish(message);
    assert.equal(calls.length, 1, name);
    assert.deepEqual(f.shownFor([{ id: "m1" }], false), ["One?", "Two?", "Three?"], name);
  }
});

test("a refusal (the model unloaded meanwhile) shows nothing", async () => {
  const { f, finish } = setup({ answer: new Error("no model") });
  await finish(local);
  assert.equal(f.current.value, null);
});
