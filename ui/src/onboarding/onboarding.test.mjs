// node --test: the terms read and save (retry while starting, the 10 s
// limit, continue for now) and the first run's model step and download.
import test from "node:test";
import assert from "node:assert/strict";
import { signal } from "@preact/signals";
import { createTerms, TERMS_VERSION } from "./terms.js";
import { createOnboarding, refusalSentence, HUB_CHOICE } from "./onboarding-store.js";
import { preselect, setupTiers, displayName, speedLabel, needsLicence } from "../models/names.js";
import { createDownloadStore, setupStatus } from "../models/download-store.js";
import texts from "../strings/en/onboarding.js";

const settle = () => new Promise((resolve) => setImmediate(resolve));

function timers() {
  const list = [];
  return {
    list,
    setTimer: (fn, ms) => { list.push({ fn, ms, live: true }); return list.length - 1; },
    clearTimer: (h) => { if (list[h]) list[h].live = false; },
    fire: (ms) => { for (const t of list) if (t.live && t.ms === ms) { t.live = false; t.fn(); } },
  };
}

test("the terms read asks again while the app is still starting", async () => {
  let tries = 0;
  const waits = [];
  const terms = createTerms({
    call: async () => {
      tries += 1;
      if (tries < 4) throw { kind: "app_locked", reason: "Tolvar is still starting" };
      return { termsAccepted: "1.0.0" };
    },
    wait: async (ms) => { waits.push(ms); },
    ...timers(), texts: () => texts,
  });
  await terms.read();
  assert.deepEqual(waits, [250, 250, 250]);
  assert.equal(terms.state.value, "show");
  assert.equal(terms.changed.value, true, "a stored 1.0.0 reads as changed terms");
  const logs = [];
  const failing = createTerms({ call: async () => { throw { kind: "store_unavailable", reason: "gone" }; }, wait: async () => {}, log: (l) => logs.push(l), ...timers(), texts: () => texts });
  await failing.read();
  assert.equal(failing.state.value, "show");
  assert.equal(failing.notice.value, texts.readFailed);
  assert.deepEqual(logs, ["tolvar terms: could not read the stored answer: store_unavailable: gone"]);
});

test("a save past 10 s lets the person continue, and still counts when it lands", async () => {
  const clock = timers();
  let finish;
  const logs = [];
  const calls = [];
  const terms = createTerms({
    call: (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === "settings_get") return Promise.resolve({ termsAccepted: null });
      return new Promise((resolve) => { finish = resolve; });
    },
    wait: async () => {}, log: (l) => logs.push(l), ...clock, texts: () => texts,
  });
  await terms.read();
  assert.equal(terms.changed.value, false);
  let ran = 0;
  terms.acceptThen(() => { ran += 1; });
  assert.equal(terms.acceptThen(() => { ran += 10; }), false, "one save at a time");
  assert.deepEqual(calls.at(-1), ["settings_set", { patch: { termsAccepted: TERMS_VERSION } }]);
  clock.fire(10000);
  await settle();
  assert.equal(terms.notice.value, texts.saveFailed);
  assert.equal(terms.saveFailed.value, true);
  assert.deepEqual(logs, ["tolvar terms: the save did not finish in 10000 ms"]);
  assert.equal(terms.state.value, "show");
  terms.continueForNow();
  assert.equal(terms.state.value, "accepted");
  assert.equal(ran, 1);
  finish({});
  await settle();
  assert.equal(terms.state.value, "accepted");
  assert.equal(ran, 1, "the continuation ran once");
});

const tier = (id, setupPick, over = {}) => ({ id, name: id, setupPick, suggestedRank: 1, sizeBytes: 1e9, fit: "fits", speed: "fast", licence: "apache-2.0", ...over });

test("the preselected model skips slow, too big and picture-only picks", () => {
  const cases = [
    ["balanced runs well", [tier("b", "balanced"), tier("l", "lighter")], {}, "b"],
    ["balanced slow by test", [tier("b", "balanced", { bench: { genTps: 7.9 } }), tier("l", "lighter")], {}, "l"],
    ["balanced too big", [tier("b", "balanced", { fit: "tooBig" }), tier("l", "lighter")], {}, "l"],
    ["balanced sees pictures only", [tier("b", "balanced", { vision: true }), tier("l", "lighter")], {}, "l"],
    ["no label, guessed slower", [tier("b", "balanced", { speed: undefined, speedGuess: "slower" }), tier("l", "lighter")], {}, "l"],
    ["cached label", [tier("b", "balanced", { speed: undefined }), tier("l", "lighter", { speed: undefined })], { b: { label: "slow" }, l: { label: "runs_well" } }, "l"],
    ["both slow", [tier("b", "balanced", { speed: "slow" }), tier("l", "lighter", { speed: "slow" })], {}, null],
    ["no setup picks: first suggested", [tier("x", undefined, { suggestedRank: 2 }), tier("y", undefined, { suggestedRank: 1 })], {}, "y"],
  ];
  for (const [name, catalogue, labels, want] of cases) assert.equal(preselect({ catalogue, labels }), want, name);
  assert.equal(preselect({ choice: "mine", catalogue: cases[0][1] }), "mine");
  assert.deepEqual(setupTiers([tier("x", undefined, { suggestedRank: 2 }), tier("y", undefined, { suggestedRank: 1 })]).map((t) => [t.tier, t.entry.id]), [["balanced", "y"]]);
});

test("names, speed labels and licences", () => {
  assert.equal(displayName({ id: "a", name: "llama-3.2-3b-instruct-q4_k_m.gguf", displayName: "Llama 3.2 3B Instruct" }), "Llama 3.2 3B Instruct");
  assert.equal(speedLabel({ id: "a", bench: { genTps: 7.9 } }), "slow");
  assert.equal(speedLabel({ id: "a", bench: { genTps: 8 } }), "runs_well");
  assert.equal(speedLabel({ id: "a", fit: "fits" }, { label: "too_big" }), "slow");
  assert.equal(needsLicence({ licence: "Apache-2.0", nonCommercial: true }), true);
  assert.equal(needsLicence({ licence: "MIT" }), false);
  assert.equal(needsLicence({ licence: "gemma" }), true);
});

test("a late running event does not undo a pause", async () => {
  const channels = [];
  const store = createDownloadStore({
    channel: () => { const c = {}; channels.push(c); return c; },
    call: async (cmd) => (cmd === "downloads_list" ? [] : null),
  });
  await store.subscribe();
  channels[0].onmessage({ id: "d1", modelId: "m", state: "running", received: 1, total: 4 });
  channels[0].onmessage({ id: "d1", modelId: "m", state: "paused", received: 2, total: 4 });
  channels[0].onmessage({ id: "d1", modelId: "m", state: "running", received: 2, total: 4 });
  assert.equal(store.records.value.d1.state, "paused");
  assert.deepEqual(setupStatus(store.records.value.d1), { status: "downloading", paused: true, verifying: false, percent: 50 });
  assert.deepEqual(setupStatus({ state: "failed", failure: "network", received: 0 }, false), { status: "offline" });
  assert.deepEqual(setupStatus({ state: "failed", failure: "network", received: 10 }, false), { status: "no_network" },
    "a download cut off with no network says so, not that it lost its connection");
  assert.deepEqual(setupStatus({ state: "failed", failure: "network", received: 10 }, true), { status: "no_connection" });
  // A download that never got a byte had no connection to lose (the page may believe it is online with no network).
  assert.deepEqual(setupStatus({ state: "failed", failure: "network", received: 0 }, true), { status: "no_start" });
  assert.deepEqual(setupStatus({ state: "failed", failure: "space_ran_out" }), { status: "stopped", reason: "disk" });
});

test("the first run's download: waiting chats move, the default is set and the engine warms", async () => {
  const calls = [];
  const installed = [];
  const answers = {
    settings_get: { onboardingDone: false, defaultModel: null },
    settings_set: {},
    feedback_note_screen: null,
    models_hardware: { totalRam: 8e9 }, models_installed: () => installed,
    models_catalogue: [tier("tiny", "balanced")],
    download_space_check: { modelId: "tiny", fits: true, sizeBytes: 1e6, tiers: [] },
    model_speed_label: { label: "runs_well" },
    network_metered: { metered: false, wifiAskOverBytes: 1e9 },
    downloads_start: { id: "d1", modelId: "tiny", state: "queued", received: 0, total: 1e6 },
    chat_waiting_list: [{ threadId: "t1", messageId: "m1" }, { threadId: "t1", messageId: "m2" }],
    chat_thread_update: null, models_set_default: null, engine_warm: "started",
  };
  const call = async (cmd, args) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    return typeof a === "function" ? a(args) : a;
  };
  const channels = [];
  const downloads = createDownloadStore({ channel: () => { const c = {}; channels.push(c); return c; }, call });
  await downloads.subscribe();
  const stored = { value: null };
  let refreshed = 0;
  const o = createOnboarding({
    call, wait: async () => {}, downloads,
    storage: { get: () => stored.value, set: (v) => { stored.value = v; }, remove: () => { stored.value = null; } },
    startupStarting: () => false, navigate: () => {}, focusComposer: () => {}, refreshPickers: () => { refreshed += 1; },
    slowPort: { installed: async () => installed[0] ?? null, speedLabel: async () => "runs_well", answered: async () => ({}), remember: async () => {}, startSpeedTest: () => {} },
    askSlow: async () => "use", licenceAccepted: () => true, askLicence: async () => true,
  }, () => texts);
  await o.read();
  assert.equal(o.visibility.value, "show");
  assert.deepEqual(calls.find((c) => c[0] === "feedback_note_screen"), ["feedback_note_screen", { screen: "first_run" }]);
  await o.toModelStep();
  assert.equal(o.preselected(), "tiny");
  await o.start();
  assert.equal(stored.value, "tiny", "the setup model is remembered");
  assert.equal(o.visibility.value, "hidden");
  assert.deepEqual(calls.filter((c) => c[0] === "chat_thread_update").map((c) => c[1]).at(0), { id: "t1", modelRef: { provider: "local", model: "tiny", label: "" } });
  installed.push({ id: "tiny", name: "tiny", fit: "fits", bench: { genTps: 50 } });
  channels[0].onmessage({ id: "d1", modelId: "tiny", state: "done", received: 1e6, total: 1e6 });
  for (let i = 0; i < 5; i += 1) await settle();
  assert.deepEqual(calls.find((c) => c[0] === "models_set_default"), ["models_set_default", { id: "tiny" }]);
  assert.deepEqual(calls.find((c) => c[0] === "engine_warm"), ["engine_warm", { modelId: "tiny" }]);
  assert.equal(stored.value, null, "made the default, the setup model is forgotten");
  assert.equal(refreshed, 1);
});

function firstRun(answers, port = {}) {
  const calls = [];
  const call = async (cmd, args) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (a instanceof Error) throw a;
    return typeof a === "function" ? a(args) : a;
  };
  const downloads = createDownloadStore({ channel: () => ({}), call });
  const o = createOnboarding({
    call, wait: async () => {}, downloads, storage: { get: () => null, set: () => {}, remove: () => {} },
    startupStarting: () => false, navigate: () => {}, focusComposer: () => {}, refreshPickers: () => {},
    slowPort: {}, askSlow: async () => "use", licenceAccepted: () => true, askLicence: async () => true, ...port,
  }, () => texts);
  return { o, calls };
}

test("an empty model step says why, and Check again reads the device anew", async () => {
  let hardware = new Error("unreadable");
  const { o } = firstRun({ models_hardware: () => { if (hardware instanceof Error) throw hardware; return hardware; }, models_catalogue: [], models_installed: [] });
  await o.toModelStep();
  assert.equal(o.emptyReason(), "hardware");
  hardware = { totalRam: 8e9 };
  const again = o.checkAgain();
  assert.equal(o.emptyReason(), "rechecking");
  await again;
  assert.equal(o.emptyReason(), "none");
  for (const [name, set, want] of [
    ["catalogue error", () => { o.catalogueError.value = "boom"; }, "error"],
    ["loading", () => { o.catalogueError.value = null; o.catalogue.value = null; }, "loading"],
    ["no space for any", () => { o.catalogue.value = [{ id: "a", setupDiskBlocked: true }, { id: "b", setupDiskBlocked: true }]; }, "space"],
    ["one that fits the disk", () => { o.catalogue.value = [{ id: "a", setupDiskBlocked: true }, { id: "b" }]; }, "none"],
  ]) {
    set();
    assert.equal(o.emptyReason(), want, name);
  }
});

test("Import a file adds the chosen files as one model and ends the first run", async () => {
  for (const [name, picked, importAnswer, want] of [
    ["one file", "/m/a.gguf", { id: "local-1" }, { paths: [["/m/a.gguf"]], done: true }],
    ["a split model", ["/m/a-00001.gguf", "/m/a-00002.gguf"], { id: "local-2" }, { paths: [["/m/a-00001.gguf", "/m/a-00002.gguf"]], done: true }],
    ["cancelled", null, { id: "x" }, { paths: [], done: false }],
    ["refused", "/m/bad.gguf", new Error("not a model"), { paths: [["/m/bad.gguf"]], done: false }],
  ]) {
    const { o, calls } = firstRun({ models_import_set: importAnswer, models_installed: [], settings_set: {} },
      { pickModelFiles: async () => picked, errorText: (e) => `said: ${e.message}` });
    o.visibility.value = "show";
    await o.importFile();
    assert.deepEqual(calls.filter((c) => c[0] === "models_import_set").map((c) => c[1].paths), want.paths, name);
    assert.equal(calls.some((c) => c[0] === "settings_set" && c[1].patch.onboardingDone), want.done, name);
    assert.equal(o.visibility.value, want.done ? "hidden" : "show", name);
    assert.equal(o.importing.value, false, name);
    if (importAnswer instanceof Error) assert.equal(o.error.value, "said: not a model");
  }
});

test("the space refusal offers the smaller tiers that fit, and one chooses it", () => {
  const { o } = firstRun({});
  o.spaceRefusal.value = {
    name: "Big", space: { modelId: "big", fits: false, neededBytes: 5 * 2 ** 30, freeBytes: 2 ** 30, tiers: [
      { modelId: "big", tier: "more_capable", sizeBytes: 4e9, fits: false },
      { modelId: "small", tier: "lighter", sizeBytes: 5e8, fits: true },
      { modelId: "mid", tier: "balanced", sizeBytes: 8e8, fits: true },
    ] },
  };
  const fitting = o.refusalTiers();
  assert.deepEqual(fitting.map((x) => x.modelId), ["small", "mid"]);
  const opts = { thisDevice: "this computer", texts, lang: "en" };
  assert.equal(refusalSentence(o.spaceRefusal.value, fitting, opts), "Big needs 5.0 GB and this computer has 1.0 GB free. Fast and Balanced fit.");
  assert.equal(refusalSentence(o.spaceRefusal.value, fitting.slice(0, 1), opts), "Big needs 5.0 GB and this computer has 1.0 GB free. Fast fits.");
  assert.equal(refusalSentence(o.spaceRefusal.value, [], opts), "Big needs 5.0 GB and this computer has 1.0 GB free.");
  o.chooseInstead("small");
  assert.equal(o.preselected(), "small");
  assert.equal(o.spaceRefusal.value, null);
});

test("the hub card ends the first run on the Models screen, with its notice asked for", async () => {
  const went = [];
  let handed = 0;
  const { o } = firstRun({ settings_set: {} }, { navigate: (h) => went.push(h), hubHandoff: () => { handed += 1; } });
  o.visibility.value = "show";
  o.choice.value = HUB_CHOICE;
  await o.start();
  assert.deepEqual(went, ["#/models"]);
  assert.equal(handed, 1);
  assert.equal(o.visibility.value, "hidden");
});

// A wait for Wi-Fi the app could not keep is said, and nothing waits: the
// question goes, the card names why, and no download is started or watched.
test("a wait for Wi-Fi that could not be kept is said in words, and nothing waits", async () => {
  for (const [refusal, want] of [
    [{ kind: "not_a_file", found: "fifo" }, "At that name there is a FIFO (a named pipe), not a file. Remove it from Tolvar's models folder, then download again."],
    [{ kind: "storage_failure", detail: "the list of downloads waiting for Wi-Fi could not be written" }, "Tolvar could not save that. Try again."],
  ]) {
    const { o, calls } = firstRun({
      download_space_check: { modelId: "big", fits: true, sizeBytes: 3e9, tiers: [] },
      network_metered: { metered: true, wifiAskOverBytes: 1e9 },
      downloads_wait_for_wifi: () => { throw refusal; },
    });
    let after = 0;
    await o.downloadFlow({ id: "big", name: "Big", sizeBytes: 3e9 }, async () => { after += 1; });
    assert.ok(o.wifiQuestion.value, "asked first");
    await o.answerWifi(true);
    assert.equal(o.error.value, want, refusal.kind);
    assert.equal(o.wifiQuestion.value, null);
    assert.equal(after, 0);
    assert.equal(calls.filter(([cmd]) => cmd === "downloads_start").length, 0);
  }
});
