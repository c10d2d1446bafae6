// node --test: the page's one start-up smoke report.
import test from "node:test";
import assert from "node:assert/strict";

import { reportStartupSmoke } from "./startup-smoke.js";

function recorder(answers) {
  const calls = [];
  const call = async (command, args) => {
    calls.push([command, args]);
    const answer = answers[command].shift();
    if (answer instanceof Function) return answer();
    return answer;
  };
  return { calls, call };
}

test("the model state it got is reported as ok", async () => {
  const r = recorder({ model_state: ["ready"], report_startup_smoke: [null] });
  await reportStartupSmoke(r.call, async () => {});
  assert.deepEqual(r.calls, [
    ["model_state", undefined],
    ["report_startup_smoke", { ok: true, modelState: "ready", error: null }],
  ]);
});

test("a failed model state is reported with its text, an error object as JSON", async () => {
  const failing = (e) => () => {
    throw e;
  };
  for (const [thrown, text] of [
    ["no engine", "no engine"],
    [{ kind: "not_implemented", task: "x" }, '{"kind":"not_implemented","task":"x"}'],
  ]) {
    const r = recorder({ model_state: [failing(thrown)], report_startup_smoke: [null] });
    await reportStartupSmoke(r.call, async () => {});
    assert.deepEqual(r.calls[1], ["report_startup_smoke", { ok: false, modelState: null, error: text }]);
  }
});

test("a bridge that is not up yet is waited for, not reported", async () => {
  const absent = () => {
    throw new Error("the app bridge is not available");
  };
  const r = recorder({ model_state: [absent, absent, "loading"], report_startup_smoke: [null] });
  let waits = 0;
  await reportStartupSmoke(r.call, async () => waits++);
  assert.equal(waits, 2);
  assert.deepEqual(r.calls.at(-1), ["report_startup_smoke", { ok: true, modelState: "loading", error: null }]);
});
