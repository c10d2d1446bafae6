// node --test: the settings store's default model and switch notice, and the
// engine store's load, preflight confirmation and unload, against a stand-in
// app that answers commands from a table.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage({ navigator: { languages: ["en-US"], language: "en-US", userAgent: "", platform: "Linux x86_64" } });
const { createSettingsStore, chatModelsPort } = await import("./settings.js");
const engine = await import("./engine.js");

const BASE = { theme: "system", colourPack: "none", themePack: "none", fontSize: 15, language: "en", defaultModel: null, slowDefaultAnswered: {} };

// Answers are values or functions of the arguments; a function may throw.
function app(answers) {
  const calls = [];
  const callFn = async (command, args) => {
    calls.push({ command, args });
    if (!(command in answers)) throw `command ${command} not found`;
    const a = answers[command];
    return typeof a === "function" ? a(args) : structuredClone(a);
  };
  return { calls, callFn, sent: (c) => calls.filter((x) => x.command === c) };
}

function models(extra = {}) {
  let settings = { ...BASE, ...extra.settings };
  return {
    settings_get: () => ({ ...settings }),
    settings_set: ({ patch }) => (settings = { ...settings, ...patch }),
    models_installed: [
      { id: "fast", name: "Fast", source: "hub", bench: { genTps: 20, ttftMs: 300 } },
      { id: "slowtested", name: "Slow Tested", source: "hub", bench: { genTps: 3.4, ttftMs: 2600 } },
      { id: "slowguess", name: "Slow Guess", source: "hub" },
      { id: "system-gemini-nano", name: "Gemini Nano", source: "system", systemAvailability: "ready" },
    ],
    model_speed_label: ({ modelId }) => ({ label: modelId === "slowguess" ? "slow" : "runs_well" }),
    models_catalogue: [],
    models_set_default: ({ id }) => {
      settings = { ...settings, defaultModel: id };
      return null;
    },
    models_bench: null,
    ...extra.answers,
  };
}

test("setting the default model, with the slow-default question", async (t) => {
  const told = [];
  chatModelsPort.defaultChanged = (id) => told.push(id);
  const cases = [
    // id, the person's answer (null: never asked), result, default after, slowDefaultAnswered after
    ["fast", null, true, "fast", {}],
    ["system-gemini-nano", null, true, "system-gemini-nano", {}],
    ["slowtested", "keep", false, null, {}],
    ["slowtested", "use", true, "slowtested", { slowtested: true }],
    ["slowguess", "test", false, null, {}],
    ["slowguess", "use", true, "slowguess", { slowguess: true }],
  ];
  for (const [id, answer, want, after, answered] of cases) {
    await t.test(`${id} answered ${answer}`, async () => {
      const a = app(models());
      const asked = [];
      const store = createSettingsStore(a.callFn, { ask: async (q) => (asked.push(q), answer) });
      await store.load();
      told.length = 0;
      assert.equal(await store.setDefaultModel(id), want);
      assert.equal(asked.length, answer === null ? 0 : 1);
      if (asked[0]?.facts.kind === "measured") assert.deepEqual(asked[0].facts, { kind: "measured", start: 3, words: 3 });
      assert.equal(store.settings.value.defaultModel, after);
      assert.deepEqual(store.settings.value.slowDefaultAnswered, answered);
      assert.deepEqual(told, want ? [id] : []);
      assert.equal(a.sent("models_bench").length, answer === "test" ? 1 : 0);
      assert.equal(store.error.value, null);
    });
  }
  await t.test("an answer given before is not asked again", async () => {
    const a = app(models({ settings: { slowDefaultAnswered: { slowtested: true } } }));
    let asked = 0;
    const store = createSettingsStore(a.callFn, { ask: async () => (asked++, "keep") });
    await store.load();
    assert.equal(await store.setDefaultModel("slowtested"), true);
    assert.equal(asked, 0);
  });
  await t.test("a refusal sets the error; null clears the default", async () => {
    const a = app(models({ answers: { models_set_default: () => { throw { kind: "model_unavailable" }; } } }));
    const store = createSettingsStore(a.callFn);
    await store.load();
    assert.equal(await store.setDefaultModel("fast"), false);
    assert.equal(store.error.value, "No model is ready yet.");
    const b = app(models({ settings: { defaultModel: "fast" } }));
    const cleared = createSettingsStore(b.callFn);
    await cleared.load();
    assert.equal(await cleared.setDefaultModel(null), true);
    assert.deepEqual(b.sent("settings_set")[0].args, { patch: { defaultModel: null } });
    assert.equal(cleared.settings.value.defaultModel, null);
  });
});

test("the default-switch notice", async (t) => {
  const notice = { fromId: "old", toId: "new" };
  await t.test("shown, dismissed by id, and hidden for the model the person unloaded", async () => {
    const a = app(models({ answers: { models_default_notice: notice } }));
    const store = createSettingsStore(a.callFn);
    assert.deepEqual(await store.loadSwitchNotice(), notice);
    store.clearSwitchNotice("other");
    assert.deepEqual(store.switchNotice.value, notice);
    store.clearSwitchNotice("old");
    assert.equal(store.switchNotice.value, null);
    assert.equal(await store.loadSwitchNotice(), null);
    const fresh = createSettingsStore(a.callFn);
    engine.lastUnloadedModel.value = "old";
    assert.equal(await fresh.loadSwitchNotice(), null);
    engine.lastUnloadedModel.value = null;
    assert.deepEqual(await fresh.loadSwitchNotice(), notice);
    fresh.clearSwitchNotice();
    assert.equal(fresh.switchNotice.value, null);
  });
  await t.test("a failing read shows none", async () => {
    const store = createSettingsStore(app({}).callFn);
    assert.equal(await store.loadSwitchNotice(), null);
  });
  await t.test("answering hides it; accepting reloads the settings and the models", async () => {
    for (const accept of [true, false]) {
      const a = app(models({ answers: { models_default_notice: notice, models_default_notice_answer: null } }));
      const store = createSettingsStore(a.callFn);
      await store.loadSwitchNotice();
      assert.equal(await store.answerSwitchNotice(accept), true);
      assert.equal(store.switchNotice.value, null);
      assert.deepEqual(a.sent("models_default_notice_answer")[0].args, { accept });
      assert.equal(a.sent("settings_get").length, accept ? 1 : 0);
      assert.equal(a.sent("models_installed").length, accept ? 1 : 0);
      assert.equal(store.models.value.length, accept ? 4 : 0);
    }
    const failing = createSettingsStore(app({ models_default_notice: notice }).callFn);
    await failing.loadSwitchNotice();
    assert.equal(await failing.answerSwitchNotice(true), false);
    assert.ok(failing.error.value);
    assert.deepEqual(failing.switchNotice.value, notice);
  });
});

function resetEngine(state = { type: "stopped" }) {
  engine.engineState.value = state;
  for (const s of [engine.engineError, engine.loadFailure, engine.loadingModel, engine.lastUnloadedModel, engine.loadConfirmation]) s.value = null;
  engine.engineBusy.value = false;
}

test("engine load: the memory preflight may ask first", async (t) => {
  const tight = { needsConfirmation: true, blocked: false, message: "This model needs most of the free memory.", suggestion: "Close other apps." };
  const cases = [
    // preflight answer, skip, loaded, confirmation asked
    ["tight", false, false, true],
    ["tight", true, true, false],
    ["blocked", false, true, false],
    ["no message", false, true, false],
    ["fails", false, true, false],
    ["fine", false, true, false],
  ];
  const answers = {
    tight,
    blocked: { ...tight, blocked: true },
    "no message": { ...tight, message: undefined },
    fails: () => { throw "engine_preflight failed"; },
    fine: { needsConfirmation: false },
  };
  for (const [preflight, skip, loaded, asked] of cases) {
    await t.test(`${preflight}${skip ? ", skipped" : ""}`, async () => {
      resetEngine();
      engine.lastUnloadedModel.value = "m";
      let fitCleared = 0;
      engine.fitNoticePort.clear = () => fitCleared++;
      const a = app({ engine_preflight: answers[preflight], engine_load: null });
      assert.equal(await engine.loadEngine({ call: a.callFn }, "m", skip), loaded);
      assert.equal(a.sent("engine_preflight").length, skip ? 0 : 1);
      assert.equal(a.sent("engine_load").length, loaded ? 1 : 0);
      assert.deepEqual(engine.loadConfirmation.value, asked ? { modelId: "m", message: tight.message, suggestion: tight.suggestion } : null);
      assert.equal(engine.loadingModel.value, loaded ? "m" : null);
      assert.equal(engine.lastUnloadedModel.value, loaded ? null : "m");
      assert.equal(fitCleared, loaded ? 1 : 0);
      assert.equal(engine.engineBusy.value, false);
    });
  }
  await t.test("a refused load records the failure and its sentence", async () => {
    resetEngine();
    const a = app({ engine_preflight: null, engine_load: () => { throw { kind: "memory_tight", reason: "Not enough memory for this model." }; } });
    assert.equal(await engine.loadEngine({ call: a.callFn }, "m"), false);
    assert.equal(engine.engineError.value, "Not enough memory for this model.");
    assert.deepEqual(engine.loadFailure.value, { modelId: "m", message: "Not enough memory for this model.", kind: "memory_tight" });
    assert.equal(engine.loadingModel.value, null);
    assert.equal(engine.engineBusy.value, false);
  });
  await t.test("the engine's ready event ends the load", async () => {
    resetEngine();
    await engine.loadEngine({ call: app({ engine_preflight: null, engine_load: null }).callFn }, "m");
    engine.adoptEvent({ type: "ready", model: "m" });
    assert.equal(engine.loadingModel.value, null);
  });
});

test("engine unload", async (t) => {
  for (const [state, after, unloaded] of [
    [{ type: "ready", model: "m" }, { type: "stopped" }, "m"],
    [{ type: "starting", model: "m" }, { type: "stopped" }, "m"],
    [{ type: "failed", reason: "crashed" }, { type: "failed", reason: "crashed" }, null],
  ]) {
    await t.test(state.type, async () => {
      resetEngine(state);
      const before = engine.unloadCount.value;
      assert.equal(await engine.unloadEngine({ call: app({ engine_unload: null }).callFn }), true);
      assert.deepEqual(engine.engineState.value, after);
      assert.equal(engine.lastUnloadedModel.value, unloaded);
      assert.equal(engine.unloadCount.value, before + 1);
      assert.equal(engine.engineBusy.value, false);
    });
  }
  await t.test("a failure keeps the state and says why", async () => {
    resetEngine({ type: "ready", model: "m" });
    const before = engine.unloadCount.value;
    assert.equal(await engine.unloadEngine({ call: app({}).callFn }), false);
    assert.deepEqual(engine.engineState.value, { type: "ready", model: "m" });
    assert.equal(engine.unloadCount.value, before);
    assert.equal(engine.engineError.value, "command engine_unload not found");
    assert.equal(engine.engineBusy.value, false);
  });
});
