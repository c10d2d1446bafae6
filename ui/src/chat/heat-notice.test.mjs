// node --test: the chat's heat notice, with the thermal guard on and off.
import test from "node:test";
import assert from "node:assert/strict";
import { createHeatNotice, lighterModel, useLighterModel } from "./heat-notice.js";

function setup({ guard = true, streaming = "msg-7" } = {}) {
  const env = { stops: 0, running: streaming, guardOn: guard, replies: [] };
  const heat = createHeatNotice({
    call: async (command) => {
      assert.equal(command, "heat_state");
      const next = env.replies.shift();
      if (next instanceof Error) throw next;
      return next;
    },
    streaming: () => env.running,
    stop: () => { env.stops += 1; env.running = null; },
    guard: () => env.guardOn,
  });
  return { heat, env };
}

test("critical heat stops a streaming reply while the guard is on, and only warns while it is off", () => {
  for (const [guard, stops, notice] of [
    [true, 1, { kind: "critical", paused: true, pausedReplyId: "msg-7" }],
    [false, 0, { kind: "critical", paused: false, pausedReplyId: null }],
  ]) {
    const { heat, env } = setup({ guard });
    assert.equal(heat.step("critical"), stops === 1);
    assert.equal(env.stops, stops, `guard ${guard}`);
    assert.deepEqual(heat.notice.peek(), notice, `guard ${guard}`);
  }
});

test("a dismissed notice stays away at its level and returns when the level changes", () => {
  const { heat, env } = setup({ streaming: null });
  heat.step("serious");
  assert.deepEqual(heat.notice.peek(), { kind: "serious" });
  heat.dismiss();
  heat.step("serious");
  assert.equal(heat.notice.peek(), null);
  env.running = "msg-9";
  heat.step("critical");
  assert.deepEqual([heat.notice.peek(), env.stops], [{ kind: "critical", paused: true, pausedReplyId: "msg-9" }, 1]);
  // Already critical: a reply started meanwhile is stopped and the notice names it.
  env.running = "msg-10";
  heat.step("critical");
  assert.deepEqual([heat.notice.peek().pausedReplyId, env.stops], ["msg-10", 2]);
  heat.dismiss();
  heat.step("critical");
  assert.equal(heat.notice.peek(), null);
  for (const calm of ["none", "nominal", undefined]) {
    heat.step("serious");
    heat.step(calm);
    assert.equal(heat.notice.peek(), null, String(calm));
  }
});

test("the watch reads at once and on every tick; a failed reading changes nothing", async () => {
  const { heat, env } = setup({ streaming: null });
  env.replies.push("serious", new Error("no answer"), "none");
  const ticks = [];
  const stop = heat.watch({ setInterval: (fn, ms) => { ticks.push([fn, ms]); return 1; }, clearInterval: () => {} });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual([heat.notice.peek(), ticks[0][1]], [{ kind: "serious" }, 5000]);
  await ticks[0][0]();
  assert.deepEqual(heat.notice.peek(), { kind: "serious" });
  stop();
  await ticks[0][0]();
  assert.deepEqual(heat.notice.peek(), { kind: "serious" }, "a reading after the stop is dropped");
});

test("critical heat offers the smallest model that runs here, and moving to it writes the paused reply again", async () => {
  const models = [
    { id: "big", sizeBytes: 8e9 }, { id: "mid", sizeBytes: 4e9 }, { id: "tiny", sizeBytes: 1e9, runsHere: false },
    { id: "huge", sizeBytes: 2e9, fit: "tooBig" }, { id: "nosize" },
  ];
  assert.equal(lighterModel(models, "big").id, "mid");
  assert.equal(lighterModel(models, "mid").id, "big", "no size counts as the largest, but it is still another model");
  assert.equal(lighterModel([{ id: "only" }], "only"), null);

  const calls = [];
  const heat = createHeatNotice({ call: async () => "critical", streaming: () => "r1", stop: () => {}, guard: () => true });
  heat.step("critical");
  assert.deepEqual(heat.notice.value, { kind: "critical", paused: true, pausedReplyId: "r1" });
  let refuse = true;
  const store = {
    openThreadId: { peek: () => "t1" },
    selectedModelKey: { value: "big", peek() { return this.value; } },
    async chooseModel(id) { calls.push(["choose", id]); if (!refuse) this.selectedModelKey.value = id; },
    async loadMessages(id) { calls.push(["load", id]); },
    async regenerateReply(id) { calls.push(["regenerate", id]); },
  };
  store.chooseModel = store.chooseModel.bind({ selectedModelKey: store.selectedModelKey });
  // Refused: the notice stays and nothing is regenerated.
  assert.equal(await useLighterModel(heat, store, { id: "mid" }), false);
  assert.equal(heat.notice.value.kind, "critical");
  refuse = false;
  assert.equal(await useLighterModel(heat, store, { id: "mid" }), true);
  assert.equal(heat.notice.value, null);
  assert.deepEqual(calls, [["choose", "mid"], ["choose", "mid"], ["load", "t1"], ["regenerate", "r1"]]);
});
