// node --test: the model sheet's rows from servers and paired devices, their
// groups, the keys that move its active row, the effort rule, the pill's
// activity and the chat bar's title.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

const { storage } = installPage();
const { localOptions, serverOptions, deviceOptions, assembleOptions, groupOptions, modelNameOf } = await import("./model-options.js");
const { moveActive, pickerKey } = await import("./picker-nav.js");
const { effortOf, chooseEffort, switchThinking } = await import("./effort.js");
const { activityOf, pillTitle } = await import("./pill.js");
const { chatTitle } = await import("./chat-title.js");
const { engineLineKind } = await import("./engine-line-kind.js");
const t = (await import("../strings/en/chat-bar.js")).default;

const titles = (groups) => groups.map((g) => [g.title, g.rows.map((r) => r.label)]);

test("groups: none without others, built-in and servers when present", () => {
  const local = localOptions([{ id: "a", name: "alpha" }, { id: "sys", name: "nano", source: "system" }], t);
  assert.deepEqual(titles(groupOptions(localOptions([{ id: "a", name: "alpha" }], t), t)), [[null, ["Default model", "alpha"]]]);
  assert.deepEqual(titles(groupOptions(local, t, new Set(["sys"]))), [["On this device", ["Default model", "alpha"]], ["Built in", ["nano"]]]);
  const providers = [
    { id: "p1", label: "Box", models: ["m1", "m2"], enabled: true },
    { id: "p2", label: "Off", models: ["x"], enabled: false },
    { id: "p3", label: "Bad", models: ["y"], enabled: true, tokenState: "rejected" },
  ];
  const servers = serverOptions(providers, t, { selected: "cloud:p2/x", assistantKey: "cloud:p1/m2" });
  assert.deepEqual(servers.map((r) => [r.label, r.disabled]), [
    ["Assistant default: m2", false], ["Box · m1", false], ["Off · x (not available)", true],
  ]);
  assert.deepEqual(serverOptions(providers, t, { localOnly: true }), []);
  const devices = deviceOptions([
    { id: "d1", name: "Desk", kind: "computer", reachable: true, models: [{ id: "q", name: "Qwen" }] },
    { id: "d2", name: "Pocket", kind: "phone", reachable: false },
  ], t);
  // The link names a computer by its key: the value is the route the chat sends on.
  assert.deepEqual(deviceOptions([{ key: "ab12", name: "Study", kind: "computer", reachable: true, models: [{ id: "q", name: "Qwen" }] }], t)
    .map((r) => r.value), ["link:ab12/q"]);
  const all = groupOptions(assembleOptions(localOptions([{ id: "a", name: "alpha" }], t), devices, servers, t), t);
  assert.deepEqual(titles(all), [
    ["On this device", ["Default model", "alpha", "Pocket: Your phone is not reachable."]],
    ["My computer", ["My computer: Qwen"]],
    ["Your servers", ["Assistant default: m2", "Box · m1", "Off · x (not available)"]],
  ]);
});

test("local rows: memory pick, too big here, a chosen model that is gone, nothing installed", () => {
  const rows = localOptions([
    { id: "m", name: "mem", recommendedForMemory: true },
    { id: "big", name: "huge", fit: "tooBig" },
    { id: "stream", name: "streamer", fit: "tooBig", storageStreaming: true },
  ], t, { selected: "hf--o--r--gone-Q4_K_M.gguf", memoryId: "m", thisDevice: "this computer" });
  assert.deepEqual(rows.map((r) => [r.label, r.disabled]), [
    ["Default model", false], ["mem (recommended for memory)", false], ["huge (too big for this computer's memory)", true],
    ["streamer (too big)", false], ["gone-Q4_K_M (not installed)", true],
  ]);
  assert.equal(localOptions([{ id: "stream", name: "streamer", fit: "tooBig", storageStreaming: true }], t, { desktop: false })[1].disabled, true);
  assert.deepEqual(localOptions([], t, { preparing: "Qwen3 4B" })[0], { value: "", label: "Qwen3 4B", meta: "", disabled: true });
});

test("keys move over enabled rows and hold at the ends", () => {
  const rows = [{ disabled: true }, {}, { disabled: true }, {}, { disabled: true }];
  for (const [index, key, want] of [
    [1, "ArrowDown", 3], [3, "ArrowDown", 3], [3, "ArrowUp", 1], [1, "ArrowUp", 1], [3, "Home", 1], [1, "End", 3], [1, "x", 1],
  ]) assert.equal(moveActive(rows, index, key), want, `${key} from ${index}`);
  for (const [open, key, want] of [
    [false, "ArrowDown", "open"], [false, "ArrowUp", "open"], [false, "Enter", "open"], [false, " ", "open"], [false, "Escape", null],
    [true, "Escape", "close"], [true, "Tab", "close"], [true, "Enter", "choose"], [true, " ", "choose"], [true, "ArrowDown", "move"],
  ]) assert.equal(pickerKey(open, key, rows, 1)?.act ?? null, want, `${open} ${key}`);
});

test("effort and thinking: one rule for the tabs and the switch", () => {
  const both = { id: "r", canThink: true, reasoningEffortLevels: ["low", "medium", "high"] };
  const effortOnly = { id: "e", reasoningEffortLevels: ["low"] };
  assert.equal(effortOf(both, {}), "off");
  assert.equal(effortOf({ ...both, thinkingDefault: true }, {}), "medium");
  assert.equal(effortOf(both, { modelThinking: { r: true } }), "medium");
  assert.equal(effortOf(both, { modelThinkingEffort: { r: "high" } }), "high");
  const keep = { modelThinking: { other: false }, modelThinkingEffort: { other: "low" } };
  assert.deepEqual(chooseEffort(both, keep, "low"), { modelThinkingEffort: { other: "low", r: "low" }, modelThinking: { other: false, r: true } });
  assert.deepEqual(chooseEffort(both, {}, "off"), { modelThinkingEffort: { r: "off" }, modelThinking: { r: false } });
  assert.deepEqual(chooseEffort(effortOnly, {}, "high"), { modelThinkingEffort: { e: "high" } });
  assert.deepEqual(switchThinking(both, { modelThinkingEffort: { r: "off" } }, true), { modelThinking: { r: true }, modelThinkingEffort: { r: "medium" } });
  assert.deepEqual(switchThinking(both, { modelThinkingEffort: { r: "high" } }, true).modelThinkingEffort, { r: "high" });
  assert.deepEqual(switchThinking(both, { modelThinkingEffort: { r: "high" } }, false).modelThinkingEffort, { r: "off" });
  assert.deepEqual(switchThinking({ id: "t", canThink: true }, {}, true), { modelThinking: { t: true } });
});

test("activity, tooltip and title", () => {
  const nameOf = (id) => `N(${id})`;
  const running = { modelId: "m", state: "running", received: 25, total: 100 };
  assert.equal(activityOf({ downloads: [running], nameOf }, t).text, "Downloading N(m) · 25%");
  assert.equal(activityOf({ downloads: [{ ...running, state: "verifying", name: "Qwen" }], nameOf }, t).text, "Verifying Qwen · 100%");
  // Waiting on its question with nothing received: not under way; the engine starting is.
  const waiting = { modelId: "m", state: "queued", received: 0, total: 100 };
  assert.equal(activityOf({ downloads: [waiting], consentAsksAbout: "m", nameOf }, t), null);
  assert.equal(activityOf({ downloads: [waiting], consentAsksAbout: "m", engine: { type: "starting", model: "x" }, nameOf }, t).text, "Loading N(x)…");
  assert.equal(activityOf({ downloads: [{ ...running, state: "paused" }], nameOf }, t), null);
  assert.equal(pillTitle({ activity: null, deferredName: "Qwen", label: "L" }, t), "Qwen answers from your next message");
  assert.equal(pillTitle({ activity: null, deferredName: null, label: "L" }, t), "L");
  assert.equal(chatTitle({ temporary: true, title: "x" }, t), "Temporary chat");
  assert.equal(chatTitle({ temporary: false, title: "  " }, t), "New chat");
  assert.equal(chatTitle({ temporary: false, title: "Trip" }, t), "Trip");
});

test("the engine line: failed for this model, starting, a notice until dismissed", () => {
  const notice = { type: "ready", model: "a", notice: "Runs slowly here." };
  for (const [engine, key, dismissed, want] of [
    [{ type: "failed", model: "a" }, "a", null, "failed"], [{ type: "failed", model: "b" }, "a", null, null],
    [{ type: "starting", model: "a" }, "a", null, "starting"], [{ type: "starting", model: "a" }, "cloud:p/m", null, null],
    [notice, "a", null, "notice"], [notice, "a", "a\nRuns slowly here.", null], [{ ...notice, notice: "Other." }, "a", "a\nRuns slowly here.", "notice"],
    [{ type: "ready", model: "a" }, "a", null, null], [{ type: "stopped" }, "", null, null],
  ]) assert.equal(engineLineKind(engine, key, dismissed), want, JSON.stringify([engine, key]));
});

test("a model's name: the lists, then the one remembered, then its id", () => {
  assert.equal(modelNameOf("hf--o--r--qwen3-4b-Q4_K_M.gguf", [[], [{ id: "hf--o--r--qwen3-4b-Q4_K_M.gguf", name: "qwen3-4b", displayName: "Qwen3 4B" }]], t), "Qwen3 4B");
  assert.equal(modelNameOf("hf--o--r--qwen3-4b-Q4_K_M.gguf", [[]], t), "Qwen3 4B");
  assert.equal(JSON.parse(storage.getItem("tolvar.modelDisplayNames"))["hf--o--r--qwen3-4b-Q4_K_M.gguf"], "Qwen3 4B");
  assert.equal(modelNameOf("local-0123abcdef", [[{ id: "local-0123abcdef", name: "local-0123abcdef", displayName: "Local 0123abcdef" }]], t), "Local 0123abcdef");
  assert.equal(storage.getItem("tolvar.modelDisplayNames").includes("local-0123abcdef"), false);
  assert.equal(modelNameOf("local-0123abcdef", [[]], t), "local model");
  storage.setItem("tolvar.modelDisplayNames", "{not json");
  assert.equal(modelNameOf("local-99999999", [[]], t), "local model");
});
