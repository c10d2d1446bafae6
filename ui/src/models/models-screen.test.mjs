// node --test: the Models screen's rules (names, figures, categories,
// sorts, hub input and ranking, the fit groups) and its store's actions
// against a stand-in app that answers commands from a table.
import test, { mock } from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

const page = installPage({ navigator: { languages: ["en-US"], language: "en-US", userAgent: "", platform: "Linux x86_64" } });
const { displayName, formatSize } = await import("./names.js");
const { formatContext, timeLeftText, secondsLeft, formatCount, renameProblem, importPaths, benchLine, gbSize } = await import("./format.js");
const { categories, popularitySort, discoverGroups, suggestedEntries, monogram, makerMark } = await import("./catalogue.js");
const { readHubInput, sizeEstimate, rankHits, orderedHubFiles } = await import("./hub.js");
const { createModelsStore } = await import("./models-store.js");
const { createClearing } = await import("./download-clearing.js");
const { createDownloadStore } = await import("./download-store.js");
const { noticeOnDone } = await import("./download-notice.js");
const { downloadWithLicence, discover, resetDiscover } = await import("./stores.js");
const { licenceQuestion, acceptedLicences } = await import("./licence.js");
const { factsLine, tabStep } = await import("./screen-rules.js");
const { engineState } = await import("../state/engine.js");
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
  return { calls, call, sent: (c) => calls.filter((x) => x.command === c) };
}

test("a model is shown by the name core gives its view, else as it came", () => {
  for (const [model, want] of [
    [{ id: "a", name: "llama-3.2-3b-instruct-q4_k_m.gguf", displayName: "Llama 3.2 3B Instruct" }, "Llama 3.2 3B Instruct"],
    [{ id: "a", name: "my model-x", renamed: true, displayName: "my model-x" }, "my model-x"],
    [{ id: "a", name: "peer-model" }, "peer-model"],
    [{ id: "local-0a1b" }, "local-0a1b"],
    [null, ""],
  ]) assert.equal(displayName(model), want, JSON.stringify(model));
});

test("sizes, context lengths, counts and time left", () => {
  for (const [value, want] of [[5 * GIB, "5.0 GB"], [12 * GIB, "12 GB"], [300 * 1024 * 1024, "300 MB"], [-1, "unknown size"]]) assert.equal(formatSize(value), want);
  for (const [value, want] of [[32768, "32k"], [8000, "8k"], [8192, "8k"], [1500, "1.5k"], [512, "512"]]) assert.equal(formatContext(value), want);
  for (const [value, want] of [[999, "999"], [1000, "1k"], [1250, "1.3k"], [185000, "185k"], [5240000, "5.2M"], [12000000, "12M"]]) assert.equal(formatCount(value), want);
  const texts = { underMinute: en.underMinute, minutes: en.minutesLeft, hours: en.hoursLeft };
  const left = (received, rate, state = "running") => timeLeftText(secondsLeft({ state, received, total: 1000, bytesPerSec: rate }), texts);
  assert.equal(left(900, 10), "under a minute left");
  assert.equal(left(0, 1), "about 17 min left");
  assert.equal(left(0, 0.25), "about 1 h 7 min left");
  assert.equal(left(0, 10, "paused"), "");
  assert.equal(left(0, 0), "");
  assert.equal(benchLine({ genTps: 12.4, promptTps: 0, ttftMs: 1250 }, { withReading: en.benchWithReading, writingOnly: en.benchWriting, unit: en.tokS }, () => ""),
    "starts answering in 1.3 s, writes 12 tok/s.");
  assert.equal(factsLine({ totalRam: 16 * GIB, usableRam: 12 * GIB, freeDisk: 0 }, en), "16 GB memory, 12 GB usable by Tolvar");
  assert.equal(factsLine({ totalRam: 8 * GIB, usableRam: 6 * GIB, freeDisk: 200 * GIB }, en), "8 GB memory, 6 GB usable by Tolvar, 200 GB free space");
});

test("categories of catalogue entries", () => {
  for (const [entry, want] of [
    [{ id: "qwen2.5-coder-7b-instruct", name: "Qwen2.5 Coder 7B" }, ["coding"]],
    [{ id: "whisper-small", name: "Whisper small", goodFor: "speech to text" }, ["voice"]],
    [{ id: "smolvlm2-2b", name: "SmolVLM2", vision: true }, ["vision", "chat"]],
    [{ id: "deepseek-r1-distill-qwen-7b", name: "DeepSeek R1 Distill", reasoning: true }, ["reasoning", "coding"]],
    [{ id: "llama-3.2-3b-instruct", name: "Llama 3.2 3B", goodFor: "fast everyday chat" }, ["chat"]],
  ]) assert.deepEqual(categories(entry), want, entry.id);
});

test("popularity sorts: own figures win, the table fills the rest", () => {
  const list = [
    { id: "qwen3-8b", sizeBytes: 5 },
    { id: "Llama-3.1-8B-Instruct", sizeBytes: 5 },
    { id: "x-small", downloads: 100, likes: 9000, released: "2026-06-01", sizeBytes: 1 },
    { id: "x-tie", downloads: 100, likes: 9000, released: "2026-06-01", sizeBytes: 2 },
  ];
  assert.deepEqual(popularitySort(list, "downloads").map((e) => e.id), ["Llama-3.1-8B-Instruct", "qwen3-8b", "x-small", "x-tie"]);
  assert.deepEqual(popularitySort(list, "likes").map((e) => e.id), ["x-small", "x-tie", "Llama-3.1-8B-Instruct", "qwen3-8b"]);
  assert.deepEqual(popularitySort(list, "newest").map((e) => e.id), ["x-small", "x-tie", "qwen3-8b", "Llama-3.1-8B-Instruct"]);
});

test("maker marks and monograms", () => {
  for (const [model, want] of [
    [{ provider: "Acme Labs" }, { monogram: "AL" }],
    [{ provider: "zeta" }, { monogram: "ZE" }],
    [{ provider: "north-star ai" }, { monogram: "NS" }],
    [{ name: "<b>x</b>" }, { monogram: "BX" }],
    [{ provider: "Alibaba", name: "Qwen3 8B" }, { mark: "qwen" }],
    [{ id: "gemma-3-4b-it" }, { mark: "google" }],
  ]) assert.deepEqual(makerMark(model), want, JSON.stringify(model));
  assert.deepEqual(makerMark({}), { monogram: "M" });
  assert.equal(monogram("x"), "X");
});

test("hub input, size estimates and ranking", () => {
  for (const [text, kind, value] of [
    ["https://huggingface.co/bartowski/Qwen-GGUF/tree/main", "repository", "bartowski/Qwen-GGUF"],
    ["hf.co/owner/name", "repository", "owner/name"],
    ["owner/name", "repository", "owner/name"],
    ["https://example.com/owner/name", "bad"],
    ["https://huggingface.co/owner", "bad"],
    ["owner/../name", "bad"],
    ["owner/.name", "bad"],
    ["a/b/c", "bad"],
    ["qwen coder", "search", "qwen coder"],
    ["   ", "empty"],
  ]) {
    const read = readHubInput(text);
    assert.equal(read.kind, kind, text);
    if (value) assert.equal(read.text, value, text);
  }
  assert.ok(Math.abs(sizeEstimate("mistralai/Mixtral-8x7B-Instruct") / GIB - (8 * 7 * 0.65 + 0.35)) < 1e-9);
  assert.ok(Math.abs(sizeEstimate("x/Qwen2.5-7B-Instruct-GGUF") / GIB - (7 * 0.65 + 0.35)) < 1e-9);
  assert.ok(Math.abs(sizeEstimate("x/LFM2-350M") / GIB - (0.35 * 0.65 + 0.35)) < 1e-9);
  assert.equal(sizeEstimate("x/some-model"), null);
  const hits = ["x/no-size", "someone/Big-70B-GGUF", "bartowski/Qwen3-8B-GGUF", "y/Qwen3-8B-abliterated-GGUF", "z/Qwen3-8B-GGUF", "w/Qwen3-8B"].map((repo) => ({ repo }));
  assert.deepEqual(rankHits(hits, 16 * GIB).map((h) => h.repo),
    ["bartowski/Qwen3-8B-GGUF", "z/Qwen3-8B-GGUF", "someone/Big-70B-GGUF", "w/Qwen3-8B", "x/no-size", "y/Qwen3-8B-abliterated-GGUF"]);
  assert.deepEqual(orderedHubFiles([
    { filename: "m-Q8_0.gguf", fit: "fits" }, { filename: "mmproj-f16.gguf", fit: "fits" },
    { filename: "m-Q4_K_M.gguf", fit: "tooBig" }, { filename: "m-Q5_K_M.gguf", fit: "fits" },
  ]).map((f) => f.filename), ["m-Q5_K_M.gguf", "m-Q8_0.gguf", "m-Q4_K_M.gguf"]);
});

test("a name is 1 to 80 code points and not only blanks; only .gguf files are sent", () => {
  for (const [text, want] of [["", "empty"], ["   ", "empty"], ["a".repeat(81), "long"], ["a".repeat(80), null], ["😀".repeat(80), null], ["😀".repeat(81), "long"]]) {
    assert.equal(renameProblem(text), want, `${text.length}`);
  }
  assert.deepEqual(importPaths(["file:///home/a/My%20Model.GGUF"]), ["/home/a/My Model.GGUF"]);
  assert.equal(importPaths(["/home/a/model.bin"]), null);
  assert.equal(importPaths(["/a/x-00001-of-00002.gguf", "/a/x.txt"]), null);
});

function installedApp(extra = {}) {
  let installed = [
    { id: "a", name: "Alpha", source: "hub", isDefault: true, fit: "fits" },
    { id: "b", name: "Beta", source: "hub", fit: "fits" },
  ];
  return app({
    models_installed: () => installed,
    models_catalogue: [],
    models_rename: ({ id, name }) => { installed = installed.map((m) => (m.id === id ? { ...m, name: name ?? m.name, renamed: name !== null } : m)); return null; },
    models_delete: ({ id }) => { installed = installed.filter((m) => m.id !== id); return { newDefault: "b", remaining: 1 }; },
    models_import: () => ({ name: "Gamma" }),
    ...extra,
  });
}

test("rename sends only a usable name; delete of the default names the new one; a loaded model is kept", async () => {
  const client = installedApp();
  const store = createModelsStore(client, { texts: () => en });
  await store.loadInstalled();
  for (const bad of ["", "   ", "x".repeat(81)]) assert.equal(await store.saveRename("a", bad), false);
  assert.equal(client.sent("models_rename").length, 0);
  assert.equal(await store.saveRename("a", "  Mine  "), true);
  assert.deepEqual(client.sent("models_rename")[0].args, { id: "a", name: "Mine" });
  assert.deepEqual(store.renamed.value, { id: "a", restored: false });

  engineState.value = { type: "ready", model: "b" };
  assert.equal(await store.deleteModel("b"), false);
  assert.equal(store.notice.value.text, en.deleteLoaded);
  engineState.value = { type: "stopped" };
  assert.equal(client.sent("models_delete").length, 0);

  assert.equal(await store.deleteModel("a"), true);
  assert.deepEqual(store.notice.value, { tone: "info", text: "Deleted Mine. New chats now use Beta." });
});

test("import: a .bin file sends nothing, a file address is decoded, the name is announced", async () => {
  const client = installedApp();
  let picked = ["/tmp/model.bin"];
  const store = createModelsStore({ ...client, pick: async () => picked }, { texts: () => en });
  assert.equal(await store.importModel(), null);
  assert.equal(store.notice.value.text, en.importNotGguf);
  assert.equal(client.sent("models_import").length, 0);
  picked = ["file:///tmp/My%20Model.gguf"];
  assert.equal(await store.importModel(), "Gamma");
  assert.deepEqual(client.sent("models_import")[0].args, { path: "/tmp/My Model.gguf" });
  assert.equal(store.notice.value.text, "Gamma is in your library.");
  // A file's own name is announced as the library's row shows it.
  const tidied = createModelsStore({ ...app({ models_import: () => ({ id: "tiny-chat", name: "tiny-chat", displayName: "Tiny Chat" }) }), pick: async () => ["/tmp/tiny-chat.gguf"] },
    { texts: () => en });
  await tidied.importModel();
  assert.equal(tidied.notice.value.text, "Tiny Chat is in your library.");
  // The same bytes under another name: the library keeps its one model, and the notice says so.
  let library = [];
  const twice = createModelsStore({ ...app({
    models_installed: () => library,
    models_catalogue: [],
    models_import: () => { library = [{ id: "local-49", name: "tiny-chat", displayName: "Tiny Chat" }]; return library[0]; },
  }), pick: async () => [picked.shift()] }, { texts: () => en });
  picked = ["/tmp/tiny-chat.gguf", "/tmp/copy of tiny.gguf"];
  await twice.loadInstalled();
  await twice.importModel();
  assert.equal(twice.notice.value.text, "Tiny Chat is in your library.");
  await twice.importModel();
  assert.equal(twice.notice.value.text, "copy of tiny.gguf holds the same model as Tiny Chat, which was already in your library. Nothing was added.");
  picked = ["/a/m-00001-of-00002.gguf", "/a/m-00002-of-00002.gguf"];
  const failing = createModelsStore({ ...app({ models_import_set: () => { throw "this split model has 3 parts and 1 are missing"; } }), pick: async () => picked }, { texts: () => en });
  assert.equal(await failing.importModel(), null);
  assert.equal(failing.notice.value.text, en.importSplitMissing);
});

test("a licence is asked once per id, even for a non-commercial Apache model; a broken note counts as empty", async () => {
  page.storage.setItem("tolvar.models.termsAccepted", "{not json");
  assert.deepEqual(acceptedLicences(), {});
  const started = [];
  const downloads = { start: async (id) => { started.push(id); return { id }; } };
  const entry = { id: "nc", name: "NC", licence: "Apache-2.0", nonCommercial: true };
  const first = downloadWithLicence(entry, downloads);
  assert.equal(licenceQuestion.value.entry.id, "nc");
  licenceQuestion.value.answer(true);
  await first;
  assert.equal(licenceQuestion.value, null);
  await downloadWithLicence(entry, downloads);
  assert.equal(licenceQuestion.value, null);
  assert.deepEqual(started, ["nc", "nc"]);
  const declined = downloadWithLicence({ id: "other", licence: "gemma" }, downloads);
  licenceQuestion.value.answer(false);
  assert.equal(await declined, false);
  await downloadWithLicence({ id: "mit", licence: "MIT" }, downloads);
  assert.deepEqual(started, ["nc", "nc", "mit"]);
});

test("nothing fits: the too-large group shows for one visit", () => {
  const list = [{ id: "big1", name: "Big 1", fit: "tooBig" }, { id: "big2", name: "Big 2", fit: "tooBig" }];
  const groups = discoverGroups(list);
  assert.equal(groups.nothingFits, true);
  assert.deepEqual(groups.tooLarge.map((e) => e.id), ["big1", "big2"]);
  assert.deepEqual([...groups.recommended, ...groups.also], []);
  discover.showTooBig.value = true;
  resetDiscover();
  assert.equal(discover.showTooBig.value, false);
  const mixed = discoverGroups([{ id: "s", name: "Small", fit: "fits", sizeBytes: 1 }, ...list], { recommendedId: "s" });
  assert.equal(mixed.nothingFits, false);
  assert.deepEqual(mixed.recommended.map((e) => e.id), ["s"]);
});

test("a row never checked on the hub is listed but neither recommended nor suggested", () => {
  const list = [
    { id: "qwen", name: "Qwen3 0.6B", fit: "fits", sizeBytes: 4e8, hubVerified: true, topPick: 2 },
    { id: "lfm", name: "LFM2.5 350M", fit: "fits", sizeBytes: 2e8, hubVerified: false, topPick: 1 },
    { id: "smol", name: "SmolLM2 360M", fit: "fits", sizeBytes: 2e8, hubVerified: false },
    { id: "slow", name: "Slow One", fit: "fits", sizeBytes: 9e8, hubVerified: true, topPick: 3 },
  ];
  const labels = { slow: { label: "slow", measured: true } };
  for (const [preference, sort] of [["balanced", "featured"], ["fast", "featured"], ["best", "featured"], ["balanced", "fastest"]]) {
    const groups = discoverGroups(list, { preference, sort, recommendedId: "lfm", labels });
    assert.deepEqual(groups.recommended.map((e) => e.id), ["qwen"], `${preference} ${sort}`);
    assert.ok(groups.also.some((e) => e.id === "lfm") && groups.also.some((e) => e.id === "smol"), "still listed");
  }
  assert.deepEqual(suggestedEntries(list, labels).map((e) => e.id), ["qwen"]);
  assert.deepEqual(suggestedEntries(list.map((e) => ({ ...e, topPick: null }))), [], "nothing tested here: no section to contradict the pick");
});

test("a done row whose model never appears is cleared after about 8 s", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const store = createDownloadStore({ call: async () => [], channel: () => ({}) });
    let reloads = 0;
    const clearing = createClearing({ installedHas: () => false, reload: async () => { reloads += 1; }, clear: (id) => store.clear(id) });
    store.apply({ id: "d1", modelId: "ghost", state: "done" });
    clearing.update(store.records.value);
    const settle = async (ms) => {
      mock.timers.tick(ms);
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    };
    await settle(0);
    await settle(400);
    await settle(1500);
    assert.equal(reloads, 3);
    await settle(5900);
    assert.ok(store.records.value.d1, "still shown before 8 s");
    await settle(100);
    assert.equal(store.records.value.d1, undefined);

    // A row that leaves done keeps its place.
    const kept = createClearing({ installedHas: () => true, reload: async () => {}, clear: (id) => store.clear(id) });
    store.apply({ id: "d2", modelId: "m", state: "done" });
    kept.update(store.records.value);
    store.apply({ id: "d2", modelId: "m", state: "running" });
    kept.update(store.records.value);
    await settle(7000);
    assert.equal(store.records.value.d2.state, "running");
  } finally {
    mock.timers.reset();
  }
});

test("a finished download sends its notice only when asked for", async () => {
  const store = createDownloadStore({ call: async () => [], channel: () => ({}) });
  const sent = [];
  let wanted = false;
  noticeOnDone(store, { wanted: () => wanted, plugin: async (command, args) => sent.push([command, args.title]), nameFor: () => "Tiny" });
  store.apply({ id: "d", modelId: "m", state: "running" });
  store.apply({ id: "d", modelId: "m", state: "done" });
  wanted = true;
  store.apply({ id: "d", modelId: "m", state: "running" });
  store.apply({ id: "d", modelId: "m", state: "done" });
  await Promise.resolve();
  assert.deepEqual(sent, [["plugin:notification|notify", "Download finished: Tiny"]]);
});

test("tabs move by arrows cyclically and Home/End to the ends", () => {
  for (const [key, from, want] of [["ArrowRight", 2, 0], ["ArrowLeft", 0, 2], ["Home", 2, 0], ["End", 0, 2], ["a", 1, null]]) assert.equal(tabStep(key, from), want, key);
});

test("the automatic default takes the one chat model only when nothing holds it back", async () => {
  const one = [{ id: "m", name: "M", source: "hub", fit: "fits" }];
  for (const [name, installed, settings, env, want] of [
    ["one model", one, {}, {}, true],
    ["a system model beside it", [...one, { id: "system-gemini-nano", source: "system", systemAvailability: "ready" }], {}, {}, true],
    ["two models", [...one, { id: "n", name: "N", source: "hub", fit: "fits" }], {}, {}, false],
    ["already a default", [{ ...one[0], isDefault: true }], {}, {}, false],
    ["too big", [{ ...one[0], fit: "tooBig" }], {}, {}, false],
    ["cannot run here", [{ ...one[0], runsHere: false }], {}, {}, false],
    ["a default in the settings", one, { defaultModel: "x" }, {}, false],
    ["slow, never accepted", [{ ...one[0], speed: "slow" }], {}, {}, false],
    ["slow, accepted", [{ ...one[0], speed: "slow" }], { slowDefaultAnswered: { m: true } }, {}, true],
    ["the first run still downloads another", one, {}, { setupModel: () => "other", downloading: () => true }, false],
  ]) {
    const client = app({ models_installed: installed, settings_get: settings, models_set_default: null, models_catalogue: [] });
    const store = createModelsStore(client, { texts: () => en, ...env });
    await store.loadInstalled();
    await store.autoDefault();
    assert.equal(client.sent("models_set_default").length, want ? 1 : 0, name);
  }
});

test("the hub search sends words of 1 to 100 characters only, never a bad link", async () => {
  const { hub, searchHub } = await import("./stores.js");
  const client = app({ models_hub_search: ({ text }) => ({ hits: [{ repo: "a/b-GGUF" }], text: `${text} gguf` }) });
  for (const [text, state] of [["x".repeat(101), "idle"], ["https://example.com/a/b", "error"], ["  ", "idle"]]) {
    hub.result.value = { state: "idle" };
    hub.query.value = text;
    await searchHub(readHubInput, "bad link", client);
    assert.equal(hub.result.value.state, state, text);
  }
  assert.equal(client.sent("models_hub_search").length, 0);
  hub.query.value = "x".repeat(100);
  await searchHub(readHubInput, "bad link", client);
  assert.equal(client.sent("models_hub_search").length, 1);
  assert.equal(hub.query.value, `${"x".repeat(100)} gguf`, "the normalised text replaces the field");
  assert.deepEqual(hub.result.value, { state: "ready", hits: [{ repo: "a/b-GGUF" }] });
});

test("the memory-search row's action and status line", async () => {
  const { memoryRowAction, memoryStatusLine } = await import("./companions.js");
  const ready = { state: "ready", installed: true, indexed: 3, total: 3, repaired: false };
  for (const [status, record, action, line] of [
    [{ state: "notInstalled", installed: false }, null, "download", null],
    [{ state: "notInstalled", installed: false }, { state: "running" }, "active", en.msDownloading],
    [{ state: "notInstalled", installed: false }, { state: "paused" }, "paused", null],
    [{ state: "notInstalled", installed: false }, { state: "verifying" }, "none", en.msVerifying],
    [{ state: "notInstalled", installed: false }, { state: "failed", failure: "refused" }, "download", null],
    [{ state: "notInstalled", installed: false }, { state: "failed", failure: "blocked" }, "download", null],
    [{ state: "notInstalled", installed: false }, { state: "failed", failure: "network" }, "retry", null],
    [{ state: "missing", installed: true }, null, "downloadAgain", null],
    [{ state: "failed", installed: true }, null, "retry", null],
    [{ ...ready, state: "preparing", indexed: 2, total: 9 }, null, "remove", "Preparing your memories for search by meaning: 2 of 9."],
    [{ ...ready, state: "preparing", indexed: 2, total: 9, repaired: true }, null, "remove", `Some search entries were damaged and have been rebuilt. Preparing your memories for search by meaning: 2 of 9.`],
    [{ ...ready, state: "starting" }, null, "remove", en.msStarting],
    [{ ...ready, total: 0 }, null, "remove", en.msReadyEmpty],
    [ready, null, "remove", "Ready. 3 memories can be found by meaning."],
    // Texts refused as too long are not waited for.
    [{ ...ready, indexed: 3, total: 5, tooLong: 2 }, null, "remove", "Ready. 3 memories can be found by meaning."],
    [{ ...ready, state: "preparing", indexed: 2, total: 9, tooLong: 1 }, null, "remove", "Preparing your memories for search by meaning: 2 of 8."],
  ]) {
    const name = `${status.state} / ${record?.state ?? "-"}`;
    assert.equal(memoryRowAction(status, record).kind, action, name);
    assert.equal(memoryStatusLine(status, record, en), line, name);
  }
  assert.equal(memoryRowAction({ state: "failed", installed: true }, null).clear, "remove");
});

test("the memory-search card says what stopped its passes and the texts too long, in every language", async () => {
  const { memoryFailedLine, memoryTooLongLine } = await import("./companions.js");
  const ready = { state: "ready", installed: true, indexed: 3, total: 5 };
  for (const [status, failed, tooLong] of [
    [{ ...ready, state: "failed", problemKind: "notStarted" }, "The memory search model couldn't start. Memories are found by keyword for now.", null],
    [{ ...ready, state: "failed", problemKind: "stopped", tooLong: 1 }, "The memory search model stopped answering. Memories are found by keyword for now; it is tried again shortly.", "One text is too long for search by meaning; it is found by keyword."],
    [{ ...ready, tooLong: 2 }, null, "2 texts are too long for search by meaning; they are found by keyword."],
    [{ ...ready, state: "notInstalled", installed: false, tooLong: 2 }, null, null],
    [ready, null, null],
  ]) {
    const name = JSON.stringify(status);
    assert.equal(memoryFailedLine(status, en), failed, name);
    assert.equal(memoryTooLongLine(status, en), tooLong, name);
  }
  for (const lang of ["ar", "de", "es", "fr", "hi", "id", "ja", "pt-BR", "tr", "ur", "zh-Hans"]) {
    const t = (await import(`../strings/${lang}/models-screen.js`)).default;
    const lines = [memoryFailedLine({ state: "failed", problemKind: "stopped" }, t), memoryTooLongLine({ ...ready, tooLong: 1 }, t), memoryTooLongLine({ ...ready, tooLong: 7 }, t)];
    assert.equal(new Set([...lines, t.msFailed]).size, 4, lang);
    assert.ok(lines[2].includes("7"), lang);
  }
});

test("a failed memory-search download says why under the row, by its reason, never in the core's words", async () => {
  const { memoryDownloadError } = await import("./companions.js");
  const stop = (await import("../strings/en/errors.js")).default.downloadStop;
  for (const [record, line] of [
    [null, null],
    [{ state: "running", error: "timed out" }, null],
    [{ state: "failed", failure: "refused", error: "The download address was refused." }, stop.refused],
    [{ state: "failed", failure: "blocked", error: "Connections are blocked in the Network settings, so nothing was sent." }, stop.blocked],
    [{ state: "failed", failure: "unknown_model", error: "This model is not in the catalogue or your search results." }, stop.unknown_model],
    [{ state: "failed", error: "A file could not be written or moved." }, stop.other],
    [{ state: "failed" }, stop.other],
  ]) assert.equal(memoryDownloadError(record), line, JSON.stringify(record));
});

test("the memory-search status polls while preparing, keeps the newest answer and the last good value", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const { createCompanions, POLL_MS } = await import("./companions.js");
    const answers = [{ state: "preparing", total: 5, indexed: 1 }, { state: "preparing", total: 5, indexed: 4 }, "fail", { state: "ready", total: 5, indexed: 5 }];
    let n = 0;
    const client = app({
      memory_search_model_status: () => {
        const a = answers[Math.min(n++, answers.length - 1)];
        if (a === "fail") throw { kind: "storage_failure", detail: "x" };
        return a;
      },
    });
    const s = createCompanions(client, globalThis);
    const settle = async (ms) => {
      mock.timers.tick(ms);
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    };
    await s.readMemory();
    assert.equal(s.memory.value.value.indexed, 1);
    await settle(POLL_MS - 1);
    assert.equal(client.sent("memory_search_model_status").length, 1, "no read before 3 s");
    await settle(1);
    assert.equal(s.memory.value.value.indexed, 4);
    await settle(POLL_MS);
    assert.equal(s.memory.value.kind, "ready", "a failing later read keeps the last good value");
    assert.equal(s.memory.value.value.indexed, 4);
    // The failed read stopped the polling; the next read is ready and polls no more.
    await s.readMemory();
    assert.equal(s.memory.value.value.state, "ready");
    await settle(POLL_MS * 3);
    assert.equal(client.sent("memory_search_model_status").length, 4);

    // Of two overlapping reads only the newer answer stays.
    let release;
    const slow = app({ memory_search_model_status: () => new Promise((r) => { release = r; }), knowledge_reranker_status: { installed: false } });
    const t = createCompanions(slow, globalThis);
    const first = t.readMemory();
    const firstRelease = release;
    const second = t.readMemory();
    release({ state: "ready", total: 2 });
    await second;
    firstRelease({ state: "preparing", total: 1 });
    await first;
    assert.equal(t.memory.value.value.total, 2);

    // The first failing read shows the error.
    const broken = createCompanions(app({}), globalThis);
    await broken.readMemory();
    assert.equal(broken.memory.value.kind, "error");
  } finally {
    mock.timers.reset();
  }
});

test("knowledge search follows the memory-search model: switched only when the active embedding differs, then read again", async () => {
  const { createCompanions, MEMORY_SEARCH_ID } = await import("./companions.js");
  const installed = { state: "ready", installed: true, total: 0 };
  for (const [name, status, active, sent] of [
    ["installed while fast is active", installed, "fast", [MEMORY_SEARCH_ID]],
    ["installed and already active", installed, MEMORY_SEARCH_ID, []],
    ["a missing file falls back to fast", { state: "missing", installed: true }, MEMORY_SEARCH_ID, ["fast"]],
    ["not installed and fast active", { state: "notInstalled", installed: false }, "fast", []],
    ["preparing counts as installed", { ...installed, state: "preparing", total: 3, indexed: 1 }, "fast", [MEMORY_SEARCH_ID]],
  ]) {
    let current = active;
    const client = app({
      memory_search_model_status: status,
      knowledge_embedding_status: () => ({ activeModelId: current, fastReady: true }),
      knowledge_set_embedding: ({ modelId }) => { current = modelId; return null; },
    });
    const s = createCompanions(client, { setTimeout: () => 0, clearTimeout: () => {} });
    await s.readMemory();
    await s.chooseEmbedding(status);
    assert.deepEqual(client.sent("knowledge_set_embedding").map((c) => c.args.modelId), sent, name);
    assert.equal(client.sent("knowledge_embedding_status").length, sent.length ? 2 : 1, `${name}: read once, and again after a switch`);
    assert.equal(s.embedding.value.activeModelId, sent.length ? sent[0] : active, name);
  }

  // A refused switch is kept and the status read again; a later success clears it.
  let refuse = true;
  const client = app({
    knowledge_embedding_status: { activeModelId: "fast" },
    knowledge_set_embedding: () => { if (refuse) throw { kind: "storage_failure", detail: "x" }; return null; },
  });
  const s = createCompanions(client, globalThis);
  await s.chooseEmbedding(installed);
  assert.equal(s.embeddingError.value.kind, "storage_failure");
  assert.equal(client.sent("knowledge_embedding_status").length, 2);
  refuse = false;
  await s.chooseEmbedding(installed);
  assert.equal(s.embeddingError.value, null);

  // A build without the knowledge commands skips the choice.
  const bare = app({});
  const b = createCompanions(bare, globalThis);
  await b.chooseEmbedding(installed);
  assert.equal(bare.sent("knowledge_set_embedding").length, 0);
  assert.equal(b.embeddingError.value, null);
});

test("the passage-order model is removed by its fixed id and read again", async () => {
  const { createCompanions, PASSAGE_ORDER_ID } = await import("./companions.js");
  let installed = true;
  const client = app({
    knowledge_reranker_status: () => ({ id: PASSAGE_ORDER_ID, installed }),
    models_delete: ({ id }) => { if (id === PASSAGE_ORDER_ID) installed = false; return null; },
  });
  const s = createCompanions(client, globalThis);
  await s.readReranker();
  assert.equal(s.reranker.value.value.installed, true);
  await s.removeReranker();
  assert.deepEqual(client.sent("models_delete").map((c) => c.args), [{ id: PASSAGE_ORDER_ID }]);
  assert.equal(s.reranker.value.value.installed, false);
  assert.equal(s.rerankerError.value, null);
  const failing = createCompanions(app({ knowledge_reranker_status: { installed: true } }), globalThis);
  await failing.readReranker();
  await failing.removeReranker();
  assert.ok(failing.rerankerError.value, "a refused removal is kept for the section");
});

test("the library offers one chat model when every own model only sees images", async () => {
  const { addChatModelPick } = await import("./names.js");
  const eyes = { id: "eyes", vision: true, suggestedRank: 3, installed: true, fit: "fits", speed: "fast" };
  const balanced = { id: "bal", setupPick: "balanced", suggestedRank: 1, fit: "fits", speed: "fast" };
  const lighter = { id: "light", setupPick: "lighter", suggestedRank: 2, fit: "fits", speed: "fast" };
  const rec = { id: "rec", suggestedRank: 4, fit: "fits", speed: "fast", tools: true };
  for (const [name, own, list, recId, want] of [
    ["nothing of their own", [], [balanced], null, null],
    ["a chat model of their own", [{ id: "bal" }], [balanced, eyes], null, null],
    ["an unknown model of their own", [{ id: "mine" }], [balanced], null, null],
    ["the recommended pick", [{ id: "eyes" }], [eyes, balanced, rec], "rec", "rec"],
    ["balanced when no pick is open", [{ id: "eyes" }], [eyes, balanced, lighter], "eyes", "bal"],
    ["lighter when balanced is slow", [{ id: "eyes" }], [eyes, { ...balanced, speed: "slow" }, lighter], null, "light"],
    ["none when both are too big", [{ id: "eyes" }], [eyes, { ...balanced, fit: "tooBig" }, { ...lighter, fit: "tooBig" }], null, null],
  ]) assert.equal(addChatModelPick(own, list, recId)?.id ?? null, want, name);
});

test("sizes never read 0.0 GB", () => {
  for (const [bytes, want] of [[487 * 1024, "487 KB"], [40 * 1024 * 1024, "40 MB"], [4.6 * 1024 ** 3, "4.6 GB"], [0.2 * 1024 ** 3, "0.2 GB"], [-1, "unknown size"]]) {
    assert.equal(gbSize(bytes), want, String(bytes));
  }
});
