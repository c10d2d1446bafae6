// node --test: the local performance statistics: recording, the 500-turn
// window, the reset that never counts a reply twice, summaries and the
// number forms.
import test from "node:test";
import assert from "node:assert/strict";
import { addTurn, addVoiceTurn, emptyStats, median, readStats, resetStats, speedText, summarize, tokensText, ttftText, turnOf, voiceSummary } from "./perf-stats.js";

const reply = (id, extra = {}) => ({ id, role: "assistant", content: "Hello there", modelRef: { provider: "local", model: "m1" }, ...extra });

test("first-token times 100, 200, 300 and 900 ms give a median of 250 ms", () => {
  let stats = emptyStats();
  for (const [i, ms] of [100, 200, 300, 900].entries()) stats = addTurn(stats, turnOf(reply(`r${i}`, { ttftMs: ms, tps: 10, tokensOut: 5 })));
  const sum = summarize(stats);
  assert.equal(sum.medianTtft, 250);
  assert.deepEqual(ttftText(sum.medianTtft), { value: "250", unit: "ms" });
  assert.equal(median([1, 2, 3]), 2);
});

test("which replies count and what they count", () => {
  for (const [message, timing, want] of [
    [reply("a", { tps: 12.5, ttftMs: 80, tokensOut: 40 }), null, { tps: 12.5, ttftMs: 80, tokensOut: 40 }],
    // From the timing: 11 characters make 3 tokens over 200 ms after the first.
    [reply("b"), { startedAt: 0, firstTokenAt: 100, finishedAt: 300, ttftMs: 100 }, { tps: 15, ttftMs: 100, tokensOut: 3 }],
    // Under 50 ms from the first token: the time from the start, at least 50 ms.
    [reply("c"), { startedAt: 0, firstTokenAt: 10, finishedAt: 30 }, { tps: 60, ttftMs: null, tokensOut: 3 }],
    [reply("d", { modelRef: { provider: "cloud", model: "x" }, tps: 5 }), null, null],
    [reply("e", { role: "user", tps: 5 }), null, null],
    [reply("f"), null, null],
  ]) {
    const turn = turnOf(message, timing);
    assert.deepEqual(turn && { tps: turn.tps, ttftMs: turn.ttftMs, tokensOut: turn.tokensOut }, want, message.id);
  }
});

test("a 501st turn pushes the oldest out and the totals stay", () => {
  let stats = emptyStats();
  for (let i = 0; i < 501; i += 1) stats = addTurn(stats, turnOf(reply(`r${i}`, { tps: 10, tokensOut: 2 })));
  assert.equal(stats.turns.length, 500);
  assert.equal(stats.turns[0].id, "r1");
  assert.deepEqual([stats.archivedTurns, stats.archivedTokensOut], [1, 2]);
  const sum = summarize(stats);
  assert.deepEqual([sum.turns, sum.tokens], [501, 1002]);
  assert.equal(addTurn(stats, turnOf(reply("r500", { tps: 1 }))), stats, "a recorded id is not counted again");
});

test("after a reset, the open chat's old replies are not recorded again; storage round trip drops bad entries", () => {
  let stats = addTurn(emptyStats(), turnOf(reply("kept", { tps: 10 })));
  stats = resetStats(stats, ["open-1"]);
  assert.deepEqual([stats.turns.length, stats.dismissedIds], [0, ["kept", "open-1"]]);
  for (const id of ["kept", "open-1"]) assert.equal(addTurn(stats, turnOf(reply(id, { tps: 10 }))), stats, id);
  const back = readStats(JSON.stringify({ ...stats, turns: [{ id: "x", modelId: "m1", tps: 5, tokensOut: 1 }, { id: "open-1", modelId: "m1" }, { id: "y" }, { id: "x", modelId: "m1" }], archivedTurns: -3 }));
  assert.deepEqual([back.turns.map((t) => t.id), back.archivedTurns], [["x"], 0]);
  for (const raw of [null, "{", JSON.stringify({ version: 2, turns: [] }), JSON.stringify({ version: 1 })]) assert.deepEqual(readStats(raw), emptyStats(), String(raw));
});

test("a model with only a speed test shows its test speed and no turns", () => {
  const sum = summarize(emptyStats(), [{ id: "m2", name: "Tiny", bench: { genTps: 12.34, ttftMs: 1500 } }, { id: "m3", bench: null }]);
  assert.deepEqual(sum.models.map((m) => [m.modelId, speedText(m.avgTps), m.turns, m.source]), [["m2", "12.3", 0, "bench"]]);
  assert.deepEqual([speedText(sum.avgTps), sum.fromBench, ttftText(sum.medianTtft)], ["12.3", true, { value: "1.50", unit: "s" }]);
});

test("number forms", () => {
  for (const [v, want] of [[null, "-"], [99.94, "99.9"], [100.4, "100"], [12.34, "12.3"]]) assert.equal(speedText(v), want, String(v));
  for (const [v, want] of [[0, "0"], [-5, "0"], [999, "999"], [1500, "1.5K"], [2_345_678, "2.3M"]]) assert.equal(tokensText(v, "en"), want, String(v));
  for (const [v, want] of [[1500, "1.5\u00A0ألف"], [2_345_678, "2.3\u00A0مليون"]]) assert.equal(tokensText(v, "ar"), want, String(v));
  assert.deepEqual(ttftText(null), { value: "-", unit: "" });
});

test("the voice block sums the recorded voice turns", () => {
  assert.deepEqual(voiceSummary(emptyStats()), { count: 0, engine: null, stt: { median: null, mean: null }, first: { median: null, mean: null }, total: { median: null, mean: null } });
  let stats = emptyStats();
  stats = addVoiceTurn(stats, "whisper-base", 300, null, 2000, { now: 1 });
  stats = addVoiceTurn(stats, "whisper-base", 500, 800, 2600, { now: 2 });
  stats = addVoiceTurn(stats, " device-speech ", 1000, 1200, null, { now: 3 });
  const v = voiceSummary(stats);
  assert.equal(v.count, 3);
  assert.equal(v.engine, "device-speech");
  assert.deepEqual(v.stt, { median: 500, mean: 600 });
  assert.deepEqual(v.first, { median: 1000, mean: 1000 }, "a turn without the time is left out of it");
  assert.deepEqual(v.total, { median: 2300, mean: 2300 });
});
