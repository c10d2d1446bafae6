// node --test: a model's settings page (bounds, linked choices, thread
// choices, what blocks a save, recorded runs) and its store's saving and
// speed test against a stand-in app that answers commands from a table.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage({ navigator: { languages: ["en-US"], language: "en-US", userAgent: "", platform: "Linux x86_64" } });
const rules = await import("./model-settings-rules.js");
const { createModelSettingsStore } = await import("./model-settings-store.js");
const { createModelsStore } = await import("./models-store.js");
const { engineState } = await import("../state/engine.js");

const SETTINGS = { ctxSize: 8192, gpuLayers: 999, flashAttn: true, cacheType: "f16", threads: null, spec: "off", storageStreaming: false };

test("choosing a compressed cache turns flash attention on; flash off brings the cache back to F16", () => {
  const off = { ...SETTINGS, flashAttn: false };
  const q4 = rules.chooseCache(off, "q4_0");
  assert.deepEqual([q4.cacheType, q4.flashAttn], ["q4_0", true]);
  const back = rules.chooseFlash(q4, false);
  assert.deepEqual([back.cacheType, back.flashAttn], ["f16", false]);
  assert.equal(rules.chooseCache(off, "f16").flashAttn, false);
});

test("thread choices follow the core count", () => {
  for (const [cores, want] of [[2, [null, 1, 2]], [1, [null, 1]], [3, [null, 1, 3]], [4, [null, 2, 3, 4]], [6, [null, 2, 4, 6]], [8, [null, 2, 4, 6, 8]],
    [15, [null, 3, 7, 11, 15]], [16, [null, 4, 8, 12, 16]], [null, [null, 2, 3, 4]], [2.9, [null, 1, 2]]]) {
    assert.deepEqual(rules.threadChoices(cores), want, String(cores));
  }
});

test("CPU turns layers and flash attention off; back to Auto restores the default layers", () => {
  const cpu = rules.chooseBackend({ ...SETTINGS, gpuLayers: 33, cacheType: "q8_0" }, "auto", "cpu", 33);
  assert.deepEqual([cpu.gpuLayers, cpu.flashAttn, cpu.cacheType], [0, false, "f16"]);
  const auto = rules.chooseBackend(cpu, "cpu", "auto", 33);
  assert.deepEqual([auto.gpuLayers, auto.flashAttn], [33, true]);
  // Layers the person set by hand after the switch stay.
  assert.equal(rules.chooseBackend({ ...cpu, gpuLayers: 12 }, "cpu", "gpu", 33).gpuLayers, 12);
});

test("the context reaches the trained length; the recommendation is only the comfortable limit", () => {
  const bounds = rules.contextBounds({ ctxTrain: 32768, saved: 8192, recommended: 8192 });
  assert.deepEqual(bounds, { min: 2048, max: 32768, estimate: 8192 });
  const open = Object.fromEntries(rules.contextChoices(8192, bounds).map((c) => [c.value, !c.disabled]));
  assert.deepEqual(open, { 4096: true, 8192: true, 16384: true, 32768: true, 131072: false });
  for (const [facts, want] of [
    [{ ctxTrain: 0, saved: 4096, recommended: 0 }, { min: 2048, max: 4096, estimate: null }],
    [{ ctxTrain: 512, saved: 512, recommended: 8192 }, { min: 1024, max: 1024, estimate: 1024 }],
  ]) assert.deepEqual(rules.contextBounds(facts), want);
  // A length that is none of the choices is offered in its place in order.
  assert.deepEqual(rules.contextChoices(12000, bounds).map((c) => c.value), [4096, 8192, 12000, 16384, 32768, 131072]);
  const defaults = rules.defaultSettings({ bounds, recommended: 65536, saved: 8192, layers: 999 });
  assert.equal(defaults.ctxSize, 32768);
});

test("what blocks a save", () => {
  const bounds = { min: 2048, max: 32768 };
  for (const [draft, env, want] of [
    [SETTINGS, {}, []],
    [{ ...SETTINGS, ctxSize: 65536 }, {}, ["ctxSize"]],
    [{ ...SETTINGS, ctxSize: 2048.5 }, {}, ["ctxSize"]],
    [{ ...SETTINGS, gpuLayers: 1000 }, {}, ["gpuLayers"]],
    [{ ...SETTINGS, gpuLayers: 1000 }, { gpu: false }, []],
    [{ ...SETTINGS, threads: 3 }, {}, ["threads"]],
    [{ ...SETTINGS, threads: 2 }, {}, []],
    [{ ...SETTINGS, cacheType: "q8_0", flashAttn: false }, {}, ["cacheType"]],
    [{ ...SETTINGS, storageStreaming: true }, { mobile: true }, ["storageStreaming"]],
  ]) assert.deepEqual(Object.keys(rules.problems(draft, { bounds, cores: 2, ...env })), want, JSON.stringify(draft));
});

test("recorded runs: newest first, an eleventh drops the oldest, bad entries are dropped on reading", () => {
  let runs = [];
  for (let i = 1; i <= 11; i += 1) runs = rules.recordRun(runs, { id: `run-${i}`, genTps: i, promptTps: i });
  assert.equal(runs.length, 10);
  assert.deepEqual([runs[0].id, runs[9].id], ["run-11", "run-2"]);
  assert.ok(!runs.some((r) => r.id === "run-1"));
  const stored = JSON.stringify([{ id: "a", genTps: 1, promptTps: 2 }, { id: 3, genTps: 1, promptTps: 2 }, { id: "b", genTps: "1", promptTps: 2 }, null]);
  assert.deepEqual(rules.readRuns(stored).map((r) => r.id), ["a"]);
  assert.deepEqual(rules.readRuns("{not json"), []);
  assert.match(rules.runId(1700000000000, () => 0.5), /^run-1700000000000-[0-9a-z]{5}$/);
});

test("a run's summary, its use on the page, and the test's progress", () => {
  assert.equal(rules.runSummary({ backend: "cpu", ctxSize: 8192, cacheType: "q8_0", threads: 4, gpuLayers: 0 }), "CPU · 8K · KV Q8_0 · 4T");
  assert.equal(rules.runSummary({ backend: "auto", ctxSize: 800, cacheType: "f16", threads: null, gpuLayers: 999 }), "Auto · 800 · KV F16 · GPU 999");
  const used = rules.applyRun({ backend: "gpu", ctxSize: 131072, gpuLayers: 2000, flashAttn: false, cacheType: "q4_0", threads: 2, spec: "ngram" }, { bounds: { min: 2048, max: 32768 } });
  assert.deepEqual(used.settings, { ctxSize: 32768, gpuLayers: 999, flashAttn: false, cacheType: "f16", threads: 2, spec: "ngram", storageStreaming: false });
  assert.equal(rules.applyRun({ backend: "cpu", ctxSize: 4096, gpuLayers: 40, flashAttn: true }, { bounds: { min: 2048, max: 32768 } }).settings.gpuLayers, 0);
  assert.deepEqual([rules.testProgress(0, 0, 10), rules.testProgress(30, 1000, 10), rules.testProgress(0, 60000, 10)], [12, 30, 92]);
});

// A stand-in app, the models store it feeds, and a page store on both.
function setup(answers, { cores = 2 } = {}) {
  const calls = [];
  const call = async (command, args) => {
    calls.push({ command, args });
    if (!(command in answers)) throw `command ${command} not found`;
    const a = answers[command];
    return typeof a === "function" ? a(args) : structuredClone(a);
  };
  const client = { call, channel: () => ({}) };
  const models = createModelsStore(client);
  const stored = new Map();
  const timers = [];
  let clock = 1_000_000;
  const page = createModelSettingsStore(client, {
    models,
    storage: { read: (k) => stored.get(k) ?? null, write: (k, v) => stored.set(k, v) },
    now: () => clock,
    setInterval: (fn) => timers.push(fn),
    clearInterval: () => {},
    needsLoadText: () => "The speed test needs this model loaded.",
  });
  models.hardware.value = { state: "ready", value: { cores, gpu: null, unifiedMemory: false, supportsStorageStreaming: true }, error: null };
  return { calls, models, page, stored, tick: (ms) => { clock += ms; for (const fn of timers) fn(); }, sent: (c) => calls.filter((x) => x.command === c) };
}

const MODEL = { id: "m1", name: "tiny model", ctxTrain: 32768, sizeBytes: 1e8, fit: "fits" };
const CATALOGUE = [{ id: "m1", recommendedCtx: 8192, recommendedGpuLayers: 20 }];

test("saving a loaded model restarts it and says so; a failed save stays unsaved with its text", async () => {
  let fail = false;
  const app = setup({
    models_installed: [MODEL], models_catalogue: CATALOGUE,
    models_settings_get: { ...SETTINGS, gpuLayers: 5 },
    models_settings_set: () => { if (fail) throw { kind: "invalid_model_setting", reason: "the engine refused it" }; return null; },
  });
  await Promise.all([app.models.loadInstalled(), app.models.loadCatalogue()]);
  engineState.value = { type: "ready", model: "m1" };
  await app.page.open("m1");
  const p = app.page.page.peek();
  // No graphics chip: layers are 0 whatever was saved.
  assert.deepEqual([p.status, p.bounds.max, p.bounds.estimate, p.saved.gpuLayers, p.defaults.ctxSize], ["ready", 32768, 8192, 0, 8192]);
  assert.equal(app.page.canSave(), false);
  app.page.change((d) => ({ ...d, ctxSize: 16384 }));
  assert.equal(app.page.canSave(), true);
  assert.equal(await app.page.save(), true);
  assert.deepEqual(app.sent("models_settings_set").map((c) => [c.args.id, c.args.settings.ctxSize]), [["m1", 16384]]);
  assert.equal(app.page.page.peek().notice, "restarted");
  assert.equal(app.page.changed(), false);

  fail = true;
  app.page.change((d) => ({ ...d, threads: 2 }));
  assert.equal(await app.page.save(), false);
  assert.deepEqual([app.page.page.peek().error, app.page.changed()], ["The engine refused it.", true]);
  // Only the backend changed: nothing is sent, the choice is stored.
  fail = false;
  app.page.change((d) => ({ ...d, threads: null }));
  app.page.setBackend("cpu");
  app.page.setBackend("auto");
  const before = app.sent("models_settings_set").length;
  app.page.change((d) => ({ ...d }));
  engineState.value = { type: "stopped" };
  app.page.setBackend("gpu");
  assert.equal(await app.page.save(), true);
  assert.equal(app.sent("models_settings_set").length, before);
  assert.deepEqual([app.stored.get("tolvar.models.backend.m1"), app.page.page.peek().notice], ["gpu", "saved"]);
});

test("a reply for a page that moved on to another model is dropped", async () => {
  let release;
  const app = setup({
    models_installed: [MODEL, { ...MODEL, id: "m2", ctxTrain: 4096 }], models_catalogue: [],
    models_settings_get: (args) => (args.id === "m1" ? new Promise((r) => { release = () => r(SETTINGS); }) : { ...SETTINGS, ctxSize: 4096 }),
  });
  await app.models.loadInstalled();
  const first = app.page.open("m1");
  await app.page.open("m2");
  release();
  assert.equal(await first, false);
  const p = app.page.page.peek();
  assert.deepEqual([p.modelId, p.bounds.max, p.defaults.ctxSize], ["m2", 4096, 4096]);
});

test("a finished speed test is recorded first in the model's runs; closing while it loads cancels and records nothing", async () => {
  let finish;
  const app = setup({
    models_installed: () => [{ ...MODEL, bench: finish ? null : { genTps: 20.25, promptTps: 150.4, ttftMs: 90 } }],
    models_catalogue: CATALOGUE, models_settings_get: SETTINGS,
    models_bench: () => new Promise((resolve, reject) => { finish = { resolve, reject }; }),
    models_bench_cancel: null,
  });
  await Promise.all([app.models.loadInstalled(), app.models.loadCatalogue()]);
  engineState.value = { type: "stopped" };
  await app.page.open("m1");
  app.page.openTest();
  const first = app.page.startTest();
  await Promise.resolve();
  assert.deepEqual([app.page.dialog.peek().phase, app.page.dialog.peek().progressPct], ["loading", 20]);
  app.page.closeTest();
  finish.reject({ kind: "cancelled" });
  assert.equal(await first, null);
  assert.equal(app.sent("models_bench_cancel").length, 1);
  assert.equal(app.page.dialog.peek(), null);
  assert.equal(app.stored.get("tolvar.models.speedRuns.m1"), undefined);

  finish = null;
  engineState.value = { type: "ready", model: "m1" };
  app.page.openTest();
  const second = app.page.startTest();
  await Promise.resolve();
  assert.equal(app.page.dialog.peek().phase, "running");
  app.tick(2000);
  assert.equal(app.page.dialog.peek().elapsedSec, 2);
  finish.resolve({ genTps: 20.25, promptTps: 150.4, ttftMs: 90 });
  const run = await second;
  assert.deepEqual([run.genTps, run.ctxSize, run.summary, run.durationSec], [20.25, 8192, "Auto · 8K · KV F16 · GPU 0", 2]);
  assert.deepEqual([app.page.dialog.peek().phase, app.page.dialog.peek().progressPct], ["done", 100]);
  assert.deepEqual(JSON.parse(app.stored.get("tolvar.models.speedRuns.m1")).map((r) => r.id), [run.id]);
  assert.deepEqual(app.page.page.peek().runs.map((r) => r.id), [run.id]);
});

test("a failed speed test shows the test's own text", async () => {
  const app = setup({
    models_installed: [MODEL], models_catalogue: [], models_settings_get: SETTINGS,
    models_bench: () => { throw { kind: "engine", reason: "the engine did not answer" }; },
  });
  await app.models.loadInstalled();
  engineState.value = { type: "ready", model: "m1" };
  await app.page.open("m1");
  app.page.openTest();
  assert.equal(await app.page.startTest(), null);
  const d = app.page.dialog.peek();
  assert.equal(d.phase, "error");
  assert.match(d.error, /^The engine did not answer/);
  assert.equal(app.page.page.peek().runs.length, 0);
});
