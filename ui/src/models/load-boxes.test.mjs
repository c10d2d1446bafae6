// node --test: which load box a row shows for which answer of the app, the
// quick speed test's preflight, the speed-label refresh and its estimate,
// against a stand-in app that answers commands from a table.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage({ navigator: { languages: ["en-US"], language: "en-US", userAgent: "", platform: "Linux x86_64" } });
const { tightBox, failureBox, speedLabelIds, speedEstimate } = await import("./load-boxes.js");
const { startSpeedRefresh, warmReadyCount } = await import("./speed-refresh.js");
const { createModelsStore } = await import("./models-store.js");
const { speedLabel } = await import("./names.js");
const engine = await import("../state/engine.js");
const en = (await import("../strings/en/models-screen.js")).default;

const GIB = 1024 ** 3;

function app(answers) {
  const calls = [];
  const call = async (command, args) => {
    calls.push({ command, args });
    if (!(command in answers)) throw `command ${command} not found`;
    const a = answers[command];
    return typeof a === "function" ? a(args) : structuredClone(a);
  };
  const channels = [];
  const channel = () => {
    const c = {};
    channels.push(c);
    return c;
  };
  return { calls, call, channel, channels, sent: (c) => calls.filter((x) => x.command === c) };
}

const TIGHT = "Memory is tight for Big: it needs about 9.0 GB and 8.0 GB is free right now, which leaves less than 1.5 GB for your other apps. Switch to Small, or close other apps first.";

test("a load asks the person only for a tight, unblocked preflight with a message; anything else loads", async () => {
  for (const [reply, asks] of [
    [{ needsConfirmation: true, blocked: false, message: TIGHT, suggestion: { modelId: "small", name: "Small" } }, true],
    [{ needsConfirmation: true, blocked: true, message: "Big: too large." }, false],
    [{ needsConfirmation: true, blocked: false, message: null }, false],
    [{ needsConfirmation: false, blocked: false, message: null }, false],
    [new Error("preflight failed"), false],
  ]) {
    const client = app({
      engine_preflight: () => { if (reply instanceof Error) throw reply; return reply; },
      engine_load: null,
    });
    const took = await engine.loadEngine(client, "big");
    assert.equal(took, !asks, JSON.stringify(reply));
    assert.equal(client.sent("engine_load").length, asks ? 0 : 1);
    assert.equal(engine.engineBusy.value, false);
    if (asks) {
      assert.deepEqual(engine.loadConfirmation.value, { modelId: "big", message: TIGHT, suggestion: { modelId: "small", name: "Small" } });
      assert.equal(engine.loadingModel.value, null);
      // Load anyway skips the question and clears it.
      assert.equal(await engine.loadEngine(client, "big", true), true);
      assert.equal(client.sent("engine_preflight").length, 1);
      assert.equal(engine.loadConfirmation.value, null);
    } else {
      assert.equal(engine.loadConfirmation.value, null);
    }
  }
  engine.loadingModel.value = null;
});

test("the tight-load box belongs to its row and says when the speed test asked for the load", () => {
  const question = { modelId: "big", message: TIGHT, suggestion: { modelId: "small", name: "Small" } };
  for (const [confirmation, row, needsFor, want] of [
    [null, "big", null, null],
    [question, "other", null, null],
    [{ ...question, message: "" }, "big", null, null],
    [question, "big", null, { message: TIGHT, needsLoad: false, suggestion: question.suggestion }],
    [question, "big", "big", { message: TIGHT, needsLoad: true, suggestion: question.suggestion }],
    [question, "big", "other", { message: TIGHT, needsLoad: false, suggestion: question.suggestion }],
    [{ ...question, suggestion: null }, "big", null, { message: TIGHT, needsLoad: false, suggestion: null }],
  ]) {
    assert.deepEqual(tightBox(confirmation, row, needsFor), want, JSON.stringify([confirmation, row, needsFor]));
  }
});

test("the load-failure box: its own sentence, the engine's explanation, details only when the sentence hides the text", () => {
  const unsupported = "This model couldn't start on this computer: its type (MAMBA) isn't supported yet. Pick another model.";
  const port = "the engine did not start: no free local port: 8080-8090 taken";
  for (const [failure, want] of [
    [{ modelId: "other", message: "boom" }, null],
    [{ modelId: "m", message: unsupported, kind: "unsupported_model" }, { text: unsupported, sentence: unsupported, details: null }],
    [{ modelId: "m", message: "the chat engine is not ready: the file is damaged", kind: "engine_failure" },
      { text: "Could not load Mini. The file is damaged", sentence: "The file is damaged", details: null }],
    [{ modelId: "m", message: `memory-tight:${9 * GIB}:${8 * GIB}:${1.5 * GIB}:m`, kind: "memory_tight" },
      { text: "Could not load Mini. Memory is tight for Mini: it needs about 9.0 GB and 8.0 GB is free right now, which leaves less than 1.5 GB for your other apps.",
        sentence: "Memory is tight for Mini: it needs about 9.0 GB and 8.0 GB is free right now, which leaves less than 1.5 GB for your other apps.", details: null }],
    [{ modelId: "m", message: port, kind: "engine_failure" },
      { text: "Could not load Mini. The engine could not start: it could not open a local port.", sentence: "The engine could not start: it could not open a local port.", details: port }],
    [{ modelId: "m", message: "the model local-4941c973 is not installed", kind: "engine_failure" },
      { text: "Could not load Mini. The model local-4941c973 is not installed", sentence: "The model local-4941c973 is not installed", details: null }],
    [{ modelId: "m", message: "\u001b[31m\u001b[0m  " },
      { text: "Could not load Mini. The engine could not start.", sentence: "The engine could not start.", details: null }],
  ]) {
    assert.deepEqual(failureBox(failure, "m", "Mini", en, (id) => (id === "m" ? "Mini" : id)), want, JSON.stringify(failure));
  }
});

test("a failed load keeps the error's kind for its row's box", async () => {
  const client = app({ engine_preflight: { needsConfirmation: false }, engine_load: () => { throw { kind: "memory_tight", reason: "memory-tight:1:2:3:m" }; } });
  assert.equal(await engine.loadEngine(client, "m"), false);
  assert.deepEqual(engine.loadFailure.value, { modelId: "m", message: "memory-tight:1:2:3:m", kind: "memory_tight" });
  engine.loadFailure.value = null;
});

test("the quick speed test passes the preflight first: a refusal is its error, a question goes to the row", async () => {
  const cases = [
    ["blocked", { needsConfirmation: true, blocked: true, message: "Big: needs more memory than this computer has." }],
    ["asks", { needsConfirmation: true, blocked: false, message: TIGHT, suggestion: null }],
    ["fits", { needsConfirmation: false, blocked: false, message: null }],
  ];
  for (const [name, reply] of cases) {
    const client = app({ engine_preflight: reply, models_bench: { genTps: 12, promptTps: 40, ttftMs: 300 }, models_installed: [] });
    const loads = [];
    const store = createModelsStore(client, { texts: () => en, load: async (id) => { loads.push(id); } });
    const result = await store.runBench("big");
    assert.equal(store.benchFor.value, null, name);
    if (name === "blocked") {
      assert.equal(result, null);
      assert.deepEqual(store.benchError.value, { modelId: "big", message: reply.message });
      assert.deepEqual(loads, []);
    } else if (name === "asks") {
      assert.equal(result, null);
      assert.equal(store.needsLoadFor.value, "big");
      assert.equal(store.benchError.value, null);
      assert.deepEqual(loads, ["big"]);
    } else {
      assert.equal(result.genTps, 12);
      assert.equal(store.needsLoadFor.value, null);
    }
    assert.equal(client.sent("models_bench").length, name === "fits" ? 1 : 0, name);
  }
  // A loaded model is measured at once.
  engine.engineState.value = { type: "ready", model: "big" };
  const client = app({ models_bench: { genTps: 12, promptTps: 40, ttftMs: 300 }, models_installed: [] });
  assert.equal((await createModelsStore(client, { texts: () => en }).runBench("big")).genTps, 12);
  assert.equal(client.sent("engine_preflight").length, 0);
  engine.engineState.value = { type: "stopped" };
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test("speed labels are asked for every shown model once, again on a loaded model or a warm-up, and only the newest reply stays", async () => {
  const pending = [];
  const client = app({
    models_installed: [{ id: "b-local", name: "B" }, { id: "system-gemini-nano", name: "Nano", source: "system" }, { id: "a-cat", name: "A" }],
    models_catalogue: [{ id: "a-cat", name: "A" }, { id: "c-cat", name: "C" }],
    model_speed_label: ({ modelId }) => new Promise((resolve, reject) => pending.push({ modelId, resolve, reject })),
    engine_warm_events: null,
  });
  const store = createModelsStore(client, { texts: () => en });
  await Promise.all([store.loadInstalled(), store.loadCatalogue()]);
  const stop = startSpeedRefresh(store, client, engine.engineState);
  const asked = () => client.sent("model_speed_label").map((c) => c.args.modelId);
  assert.deepEqual(asked(), ["a-cat", "b-local", "c-cat"]);

  // The same set, the same engine: nothing new.
  await store.loadInstalled();
  assert.equal(asked().length, 3);

  engine.engineState.value = { type: "ready", model: "b-local" };
  assert.equal(asked().length, 6);
  // The newer reply for a-cat lands first; the older one must not paint over it.
  pending[3].resolve({ label: "runs_well", tokensPerSecond: 20, measured: true });
  pending[0].resolve({ label: "slow", tokensPerSecond: 3, measured: false });
  pending[1].reject({ kind: "model_operation", reason: "that model is not installed or in the catalogue" });
  pending[2].resolve({ label: "runs_well", tokensPerSecond: 30, measured: false });
  pending[5].resolve({ label: "too_big", tokensPerSecond: 1, measured: false });
  await settle();
  assert.deepEqual(store.speedLabels.value["a-cat"], { label: "runs_well", tokensPerSecond: 20, measured: true });
  assert.equal(store.speedLabels.value["b-local"], undefined);
  assert.equal(store.speedLabels.value["c-cat"].label, "too_big");

  const warm = client.channels.find((c) => client.sent("engine_warm_events").some((x) => x.args.onEvent === c));
  warm.onmessage({ phase: "loading" });
  assert.equal(asked().length, 6);
  warm.onmessage({ phase: "ready" });
  assert.equal(warmReadyCount.value, 1);
  assert.equal(asked().length, 9);

  stop();
  engine.engineState.value = { type: "stopped" };
  assert.equal(asked().length, 9);
  store.reset();
  assert.deepEqual(store.speedLabels.value, {});
  for (const p of pending.slice(4)) p.resolve({ label: "slow", tokensPerSecond: 2, measured: false });
  await settle();
  assert.deepEqual(store.speedLabels.value, {}, "replies asked before a reset are dropped");
});

test("the app's label reply fills in only where the model has no measured or catalogue speed", () => {
  const cached = { label: "too_big", tokensPerSecond: 1, measured: false };
  assert.equal(speedLabel({ id: "x", fit: "fits" }, cached), "slow");
  assert.equal(speedLabel({ id: "x", fit: "tooBig" }, null), "too_big");
  assert.equal(speedLabel({ id: "x", fit: "unknown" }, { label: "runs_well" }), "runs_well");
  assert.equal(speedLabel({ id: "x", speed: "fast" }, { label: "slow" }), "runs_well");
  assert.deepEqual(speedLabelIds([{ id: "z" }, { id: "system:apple" }], [{ id: "z" }, { id: "a" }, {}]), ["a", "z"]);
});

test("the speed estimate: a test on the model, else the app's reply, measured or not", () => {
  const device = { thisDevice: "this computer" };
  for (const [model, cached, opts, want] of [
    [{ bench: { genTps: 12.34 } }, { tokensPerSecond: 3, measured: false }, device, "Estimated 12.3 words a second on this computer, from a short speed test."],
    [{}, { label: "slow", tokensPerSecond: 7.9, measured: true }, device, "Estimated 7.9 words a second on this computer, from a short speed test."],
    [{}, { label: "runs_well", tokensPerSecond: 25, measured: false }, device, "Estimated 25 words a second on this computer, before the speed test."],
    [{}, { label: "slow", tokensPerSecond: 7.5, measured: false }, { ...device, lang: "de" }, "Estimated 7,5 words a second on this computer, before the speed test."],
    [{}, { tokensPerSecond: 51360.9, measured: true }, device, "Estimated 51,000 words a second on this computer, from a short speed test."],
    [{ bench: { genTps: 236.4 } }, null, device, "Estimated 240 words a second on this computer, from a short speed test."],
    [{}, null, device, null],
  ]) {
    assert.equal(speedEstimate(model, cached, en, opts), want);
  }
});

// A start refused because its model, picture part or draft file is no usable
// file: the row leads with which file and what sits there, in the page's
// language, never with the general sentence or the app's English.
test("a load refused for a file that is no file says which file and what sits there, in every language", async () => {
  const { registerTranslations, setLanguage } = await import("../strings/language.js");
  const { LANGS } = await import("../strings/i18n.js");
  const englishErrors = (await import("../strings/en/errors.js")).default;
  const coreWords = "the model's projector file mmproj.gguf is a FIFO, not a file, so the model was not started. Bring the model in again from Models";
  const cases = [
    ["model", "fifo"], ["projector", "fifo"], ["draft", "folder"], ["projector", "device"], ["model", "missing"], ["model", "unreadable"],
  ];
  for (const lang of LANGS) {
    const errors = (await import(`../strings/${lang}/errors.js`)).default;
    const screen = (await import(`../strings/${lang}/models-screen.js`)).default;
    registerTranslations(lang, { errors, modelsScreen: screen });
    await setLanguage(lang);
    const said = new Set();
    for (const [role, found] of cases) {
      const refusal = { kind: "engine_failure", reason: coreWords, file_role: role, file: "mmproj.gguf", found };
      const client = app({ engine_preflight: { needsConfirmation: false }, engine_load: () => { throw refusal; } });
      assert.equal(await engine.loadEngine(client, "m"), false);
      const box = failureBox(engine.loadFailure.value, "m", "Mini", screen);
      const where = `${lang} ${role} ${found}: ${box?.text}`;
      assert.ok(box && box.details === null, where);
      assert.ok(box.text.includes("mmproj.gguf") && box.text.includes(errors.engineFileRole[role]), `${where} names the file and its role`);
      const template = { missing: errors.engineFileMissing, unreadable: errors.engineFileUnreadable }[found] ?? errors.engineFileNotAFile;
      const sentence = template.replace("{file}", "mmproj.gguf").replace("{role}", errors.engineFileRole[role]).replace("{found}", errors.notAFileFound[found]);
      assert.ok(box.text.includes(sentence), `${where} leads with the page's sentence`);
      assert.ok(!box.text.includes(coreWords) && !box.text.includes(errors.kinds.engine_failure) && !/[{}]/.test(box.text), where);
      if (lang !== "en") assert.ok(!box.text.includes(englishErrors.engineFileRole[role]), `${where}: not in English`);
      said.add(box.text);
    }
    assert.equal(said.size, cases.length, `${lang}: each role and finding its own sentence`);
  }
  await setLanguage("en");
  // Any other failed start keeps its sentence: the fields alone decide.
  const plain = app({ engine_preflight: { needsConfirmation: false }, engine_load: () => { throw { kind: "engine_failure", reason: "the engine did not start: no free local port: 1-2 taken" }; } });
  await engine.loadEngine(plain, "m");
  assert.equal(failureBox(engine.loadFailure.value, "m", "Mini", en).sentence, "The engine could not start: it could not open a local port.");
  engine.loadFailure.value = null;
});
