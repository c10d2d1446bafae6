// node --test: heat levels from the app's words and what the dashboard
// shows beside the chat's notice, the warm and hot moves counted, memory
// headroom, the smaller model to switch to, and the speed chart's rows.
import test from "node:test";
import assert from "node:assert/strict";
import { chartRows, headroom, heatReading, noteHeat, shownLevel, smallerModel } from "./perf-health.js";
import { emptyStats } from "./perf-stats.js";

const GIB = 1024 ** 3;

test("each heat word gives its level, and the chat's notice outranks a cooler reading", () => {
  for (const [reply, want] of [["critical", "hot"], ["serious", "warm"], ["none", "cool"], ["nominal", "cool"],
    ["fair", "cool"], ["Critical", "unavailable"], [null, "unavailable"], [undefined, "unavailable"], ["", "unavailable"]]) {
    assert.equal(heatReading(reply), want, String(reply));
  }
  for (const [notice, reading, want] of [
    [{ kind: "critical", paused: true }, "cool", { level: "hot", paused: true }],
    [{ kind: "critical", paused: false }, "unavailable", { level: "hot", paused: false }],
    [null, "hot", { level: "hot", paused: false }],
    [{ kind: "serious" }, "hot", { level: "hot", paused: false }],
    [{ kind: "serious" }, "cool", { level: "warm", paused: false }],
    [null, "warm", { level: "warm", paused: false }],
    [null, "cool", { level: "cool", paused: false }],
    [null, "unavailable", { level: "unavailable", paused: false }],
  ]) assert.deepEqual(shownLevel(notice, reading), want, `${JSON.stringify(notice)} ${reading}`);
});

test("only a move into warm or hot is counted, once per move", () => {
  let stats = emptyStats();
  let before = "unavailable";
  for (const level of ["cool", "warm", "warm", "hot", "hot", "warm", "cool", "hot", "unavailable"]) {
    stats = noteHeat(stats, before, level);
    before = level;
  }
  assert.deepEqual([stats.warmEvents, stats.hotEvents], [2, 2]);
  const same = emptyStats();
  assert.equal(noteHeat(same, "cool", "cool"), same, "nothing new is the same object, so nothing is stored");
});

test("memory headroom: the loaded model's share of usable memory, tight at 85 % or when the engine says so", () => {
  const installed = [{ id: "big", sizeBytes: 9 * GIB }, { id: "small", sizeBytes: 2 * GIB }, { id: "huge", sizeBytes: 40 * GIB }];
  const hw = { usableRam: 10 * GIB };
  assert.equal(headroom({ usableRam: 0 }, { type: "ready", model: "big" }, installed), null, "no figure, no card");
  assert.equal(headroom(null, { type: "stopped" }, installed), null);
  for (const [engine, pct, tight, loaded] of [
    [{ type: "ready", model: "big" }, 90, true, "big"],
    [{ type: "starting", model: "small" }, 20, false, "small"],
    [{ type: "ready", model: "small", memoryTight: true }, 20, true, "small"],
    [{ type: "starting", model: "small", memoryTight: true }, 20, false, "small"],
    [{ type: "ready", model: "huge" }, 100, true, "huge"],
    [{ type: "stopped", model: "big" }, 0, false, null],
    [{ type: "ready", model: "unknown" }, 0, false, "unknown"],
  ]) {
    const room = headroom(hw, engine, installed);
    assert.equal(room.pct, pct, JSON.stringify(engine));
    assert.equal(room.tight, tight, JSON.stringify(engine));
    assert.equal(room.loaded?.id ?? null, loaded, JSON.stringify(engine));
    assert.ok(room.used <= room.usable);
  }
});

test("the smaller model: runs here, not too big, not the current one, smaller; the previous first, else the smallest", () => {
  const models = [
    { id: "cur", sizeBytes: 8 * GIB },
    { id: "mid", sizeBytes: 4 * GIB },
    { id: "tiny", sizeBytes: 1 * GIB, runsHere: false },
    { id: "small", sizeBytes: 2 * GIB },
    { id: "toobig", sizeBytes: 1 * GIB, fit: "tooBig" },
    { id: "larger", sizeBytes: 9 * GIB },
    { id: "system-apple", source: "system", systemAvailability: "unavailable" },
  ];
  const ready = { type: "ready", model: "cur" };
  assert.equal(smallerModel({ engine: ready, models })?.id, "small");
  assert.equal(smallerModel({ engine: ready, previous: "mid", models })?.id, "mid", "the chat's previous model when it qualifies");
  assert.equal(smallerModel({ engine: ready, previous: "larger", models })?.id, "small", "a larger previous one does not");
  assert.equal(smallerModel({ engine: { type: "stopped" }, chosen: "mid", models })?.id, "small", "the chat's choice when nothing is loaded");
  assert.equal(smallerModel({ engine: { type: "stopped" }, defaultModel: "small", models }), null, "nothing smaller than the smallest");
  assert.equal(smallerModel({ engine: { type: "stopped" }, models }), null, "no current model");
  assert.equal(smallerModel({ engine: { type: "ready", model: "system-apple" }, models }), null, "a system model has nothing to switch to");
  assert.equal(smallerModel({ engine: { type: "ready", model: "x" }, models: [{ id: "x" }, { id: "y", sizeBytes: GIB }] })?.id, "y",
    "an unknown size does not rule a candidate out");
});

test("chart rows: models without a speed left out, bars as a share of the fastest with their least widths", () => {
  const models = [
    { modelId: "fast", name: "A model whose name runs past the cut", avgTps: 40 },
    { modelId: "none", name: "No speed", avgTps: null },
    { modelId: "slow", name: "Slow", avgTps: 0.4 },
    { modelId: "half", name: "Half", avgTps: 20 },
  ];
  const wide = chartRows(models, { loaded: "half" });
  assert.deepEqual(wide.map((r) => r.modelId), ["fast", "slow", "half"]);
  assert.equal(wide[0].name, "A model whose name ru…");
  assert.equal(wide[0].name.length, 22);
  assert.deepEqual(wide.map((r) => r.width), [192, 8, 96], "4 % of 192 rounds to 8");
  assert.deepEqual(wide.map((r) => r.y), [0, 36, 72]);
  assert.deepEqual(wide.map((r) => r.loaded), [false, false, true]);
  const phone = chartRows([{ modelId: "a", name: "A", avgTps: 100 }, { modelId: "b", name: "B", avgTps: 1 }], { phone: true });
  assert.deepEqual(phone.map((r) => r.width), [284, 11]);
  assert.deepEqual(chartRows([{ modelId: "t", name: "T", avgTps: 50 }, { modelId: "u", name: "U", avgTps: 1 }]).map((r) => r.width), [192, 8]);
  assert.deepEqual(chartRows([{ modelId: "x", name: "X", avgTps: null }]), []);
});

test("the dashboard's heat reading: a failed or late reply is unavailable, and moves into heat are counted", async () => {
  const { perfStore } = await import("./perf-store.js");
  const store = perfStore();
  const replies = ["serious", "serious", "critical", new Error("gone"), "hang", "none", "critical"];
  const seen = [];
  for (const reply of replies) {
    const call = async () => {
      if (reply instanceof Error) throw reply;
      if (reply === "hang") return new Promise(() => {});
      return reply;
    };
    seen.push(await store.readHeat(call, { limitMs: 20, now: () => 7 }));
  }
  assert.deepEqual(seen, ["warm", "warm", "hot", "unavailable", "unavailable", "cool", "hot"]);
  assert.deepEqual(store.heat.value, { level: "hot", at: 7 });
  assert.deepEqual([store.stats.value.warmEvents, store.stats.value.hotEvents], [1, 2]);
});
