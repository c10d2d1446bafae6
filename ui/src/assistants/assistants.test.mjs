// node --test: the editor's drafts, number checks and preview, and the
// store's save, delete, tool defaults, unsaved-changes guard and preview
// answers against a scripted client.
import test from "node:test";
import assert from "node:assert/strict";
import t from "../strings/en/assistants.js";
import { emptyDraft, draftFrom, assistantFrom, validateDraft, previewPrompt, parseNumber, modelChoices, avatarOf, metaLine } from "./assistant-rules.js";
import { createAssistantsStore } from "./assistants-store.js";

const draft = (fields) => ({ ...emptyDraft(), name: "Ada", ...fields });

test("number fields: what each field accepts and refuses", () => {
  const cases = [
    // field, text, refused
    ["temperature", "5", false], ["temperature", "5.1", true], ["temperature", "0", false], ["temperature", "-0.1", true],
    ["temperature", " 0.7 ", false], ["temperature", "", false], ["temperature", "warm", true], ["temperature", "Infinity", true],
    ["topP", "1", false], ["topP", "1.01", true], ["topP", "0.9", false],
    ["maxTokens", "12.5", true], ["maxTokens", "0", true], ["maxTokens", "1", false], ["maxTokens", "512", false], ["maxTokens", "", false],
    ["maxTokens", "1e3", false], ["maxTokens", "many", true],
  ];
  const messages = { temperature: "A number from 0 to 5, or leave empty for the default.", topP: t.topPRange, maxTokens: t.maxTokensRange };
  for (const [field, text, refused] of cases) {
    const errors = validateDraft(draft({ [field]: text }), t);
    assert.equal(errors[field], refused ? messages[field] : undefined, `${field} ${JSON.stringify(text)}`);
  }
  assert.equal(validateDraft(draft({ name: "   " }), t).name, "Give the assistant a name.");
  assert.deepEqual(parseNumber("  "), { empty: true });
});

test("drafts keep unknown params and send empty numbers as nothing", () => {
  const stored = {
    id: "a1", builtIn: false, name: "Ada", emoji: "✨", systemPrompt: "Hi", modelRef: { provider: "local", model: "qwen" },
    params: { temperature: 0.7, topP: null, topK: 40, minP: null, repeatPenalty: 1.1, maxTokens: 256, seed: null },
    memory: false, toolsAllowed: ["current_time"],
  };
  const d = draftFrom(stored);
  assert.equal(d.modelId, "qwen");
  assert.deepEqual([d.temperature, d.topP, d.maxTokens], ["0.7", "", "256"]);
  assert.deepEqual(d.hiddenParams, { topK: 40, minP: null, repeatPenalty: 1.1, seed: null });
  const sent = assistantFrom({ ...d, temperature: "", name: "  Ada  ", emoji: " ✨ " });
  assert.deepEqual(sent.params, { topK: 40, minP: null, repeatPenalty: 1.1, seed: null, maxTokens: 256 });
  assert.equal("temperature" in sent.params, false);
  assert.equal(sent.name, "Ada");
  assert.equal(sent.emoji, "✨");
  assert.deepEqual(sent.modelRef, { provider: "local", model: "qwen" });
  assert.deepEqual(assistantFrom({ ...d, temperature: "5" }).params.temperature, 5);

  const server = draftFrom({ ...stored, modelRef: { provider: "cloud:s1", model: "gpt/4" } });
  assert.equal(server.modelId, "cloud:s1/gpt/4");
  assert.deepEqual(assistantFrom(server).modelRef, { provider: "cloud:s1", model: "gpt/4" });
  assert.equal(assistantFrom({ ...server, modelId: "" }).modelRef, null);
});

test("the preview counts words and estimates tokens", () => {
  const p = previewPrompt("  one  two  ", true, t);
  assert.deepEqual(p, { system: "one  two", empty: false, words: 2, approxTokens: 2, memoryNote: t.memoryNote });
  const twelve = previewPrompt("hello  world", false, t);
  assert.deepEqual([twelve.words, twelve.approxTokens, twelve.memoryNote], [2, 3, null]);
  assert.deepEqual(previewPrompt(" \n ", true, t).words, 0);
  assert.equal(previewPrompt("", true, t).empty, true);
});

test("list rows, model choices and the missing model", () => {
  assert.equal(avatarOf({ emoji: "", name: "ada" }), "A");
  assert.equal(metaLine({ builtIn: true, memory: true }, t), "Built in · memory on");
  assert.equal(metaLine({ builtIn: false, memory: false }, t), "Yours · memory off");
  const plain = modelChoices({ models: [{ id: "m1" }], stored: "gone", t });
  assert.equal(plain.groups, null);
  assert.deepEqual(plain.options.map((o) => o.label), ["Automatic", "m1", "gone (not installed)"]);
  const grouped = modelChoices({ models: [], servers: [{ id: "s1", label: "Home", models: ["big"] }], stored: "cloud:s2/old", t });
  assert.deepEqual(grouped.groups.map((g) => g.label), ["On this device", "Your servers"]);
  assert.deepEqual(grouped.groups[1].options, [
    { value: "cloud:s1/big", label: "Home · big" }, { value: "cloud:s2/old", label: "s2 · old (not available)", disabled: true },
  ]);
});

function scripted(answers) {
  const calls = [];
  return {
    calls,
    call: async (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (answer instanceof Error) throw answer;
      return typeof answer === "function" ? answer(args) : answer;
    },
  };
}

const BUILTIN = { id: "tolvar", builtIn: true, name: "Tolvar", emoji: "🌿", systemPrompt: "x", modelRef: null, params: {}, memory: true, toolsAllowed: [] };

test("the store saves, reopens the saved assistant clean and guards unsaved changes", async () => {
  const client = scripted({
    assistants_list: [BUILTIN], models_installed: [], tools_list: [{ name: "current_time", effect: "info" }, { name: "folder_read", effect: "read" }],
    assistants_save: ({ assistant }) => ({ ...assistant, id: assistant.id || "new-1", builtIn: false }),
    assistants_delete: null,
  });
  const s = createAssistantsStore(client, { texts: () => t });
  await s.load();
  assert.equal(s.state.value, "ready");
  s.startNew();
  assert.equal(s.draft.value.memory, true);
  await s.loadTools();
  assert.deepEqual(s.draft.value.toolsAllowed, ["current_time", "folder_read"]);
  assert.equal(s.dirty.value, false);

  s.patch({ name: "Ada", temperature: "5.1" });
  assert.equal(s.dirty.value, true);
  assert.equal(await s.save(), false, "an invalid draft is never sent");
  assert.equal(client.calls.filter(([c]) => c === "assistants_save").length, 0);
  s.patch({ temperature: "5", maxTokens: "" });
  assert.equal(await s.save(), true);
  const [, args] = client.calls.find(([c]) => c === "assistants_save");
  assert.equal(args.assistant.params.temperature, 5);
  assert.equal("maxTokens" in args.assistant.params, false);
  assert.equal(s.draft.value.id, "new-1");
  assert.equal(s.dirty.value, false);
  assert.deepEqual(s.list.value.map((a) => a.id), ["tolvar", "new-1"]);

  s.patch({ systemPrompt: "changed" });
  let moved = 0;
  s.guard(() => { moved += 1; s.edit("tolvar"); });
  assert.equal(moved, 0);
  assert.ok(s.pending.value);
  s.keepEditing();
  assert.equal(s.draft.value.systemPrompt, "changed");
  s.guard(() => { moved += 1; s.edit("tolvar"); });
  s.discard();
  assert.equal(moved, 1);
  assert.equal(s.draft.value.id, "tolvar");

  assert.equal(await s.remove("tolvar"), false);
  assert.equal(s.editorError.value, t.builtInProtected);
  assert.equal(client.calls.filter(([c]) => c === "assistants_delete").length, 0);
  assert.equal(await s.remove("new-1"), true);
  assert.deepEqual(s.list.value.map((a) => a.id), ["tolvar"]);
});

test("a failed load or save keeps what was there and says why", async () => {
  const client = scripted({ assistants_list: new Error("down"), models_installed: [] });
  const s = createAssistantsStore(client, { texts: () => t });
  await s.load();
  assert.equal(s.state.value, "failed");
  assert.equal(typeof s.error.value, "string");
  client.call = async (command) => {
    if (command === "assistants_list") return [BUILTIN];
    if (command === "assistants_save") throw { kind: "invalid_setting", key: "assistant.temperature", reason: "must be between 0 and 5" };
    return [];
  };
  await s.load();
  s.edit("tolvar");
  s.patch({ name: "Other" });
  assert.equal(await s.save(), false);
  assert.ok(s.editorError.value);
  assert.equal(s.list.value[0].name, "Tolvar");
  assert.equal(s.dirty.value, true);
});

test("the preview shows the app's whole answer for the latest draft, asked once typing pauses", async () => {
  const whole = "Be brief.\n\nRemember what matters to the person and use it kindly.";
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const client = scripted({
    assistants_list: [BUILTIN], models_installed: [],
    // The first answer comes late, after the person has typed on.
    assistants_preview: async ({ systemPrompt }) => (systemPrompt === "Be" ? (await held, "stale") : whole.replace("Be brief.", systemPrompt)),
  });
  const s = createAssistantsStore(client, { texts: () => t, previewDelay: 20 });
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  await s.load();
  s.edit("tolvar");
  s.patch({ systemPrompt: "Be" });
  await wait(40);
  for (const text of ["Be b", "Be bri", "Be brief."]) s.patch({ systemPrompt: text });
  assert.equal(s.preview.value.system, "Be brief.", "the draft stands in until an answer comes");
  await wait(40);
  release();
  await wait(0);
  const asked = client.calls.filter(([c]) => c === "assistants_preview").map(([, a]) => a);
  assert.deepEqual(asked, [{ systemPrompt: "Be", memory: true, builtIn: true, modelRef: null },
    { systemPrompt: "Be brief.", memory: true, builtIn: true, modelRef: null }]);
  assert.equal(s.preview.value.system, whole);
  assert.equal(s.preview.value.words, 12);
  s.patch({ memory: false });
  await wait(40);
  assert.deepEqual(client.calls.at(-1), ["assistants_preview", { systemPrompt: "Be brief.", memory: false, builtIn: true, modelRef: null }]);
  // Picking the draft's own model asks again, for that model's style.
  for (const [modelId, modelRef] of [["qwen-7b", { provider: "local", model: "qwen-7b" }],
    ["cloud:work/gpt-x", { provider: "cloud:work", model: "gpt-x" }]]) {
    s.patch({ modelId });
    await wait(40);
    assert.deepEqual(client.calls.at(-1), ["assistants_preview", { systemPrompt: "Be brief.", memory: false, builtIn: true, modelRef }]);
  }
  s.close();
});

// Instructions the engine counts past its window are warned of in the
// editor; shorter ones, or a count the app cannot give, are not.
test("instructions that fill the model's window are warned of while editing", async () => {
  const cases = [
    // what, the meter's answer for the instructions, warned
    ["past the window", { used: 4096, limit: 4096, pictures: 0 }, true],
    ["well inside it", { used: 120, limit: 4096, pictures: 0 }, false],
    // The meter reads full at the window less the answer's room.
    ["at what a turn may take", { used: 3072, limit: 4096, budget: 3072, pictures: 0 }, true],
    ["just inside that", { used: 3000, limit: 4096, budget: 3072, pictures: 0 }, false],
    ["no window known", { used: 0, limit: 0, pictures: 0 }, false],
    ["the count failed", new Error("no engine"), false],
  ];
  for (const [what, usage, warned] of cases) {
    const client = scripted({
      assistants_list: [BUILTIN], models_installed: [],
      assistants_preview: async ({ systemPrompt }) => systemPrompt,
      chat_context_usage: usage,
    });
    const s = createAssistantsStore(client, { texts: () => t, previewDelay: 5 });
    await s.load();
    s.edit("tolvar");
    s.patch({ systemPrompt: "Long instructions." });
    await new Promise((resolve) => setTimeout(resolve, 40));
    assert.deepEqual(client.calls.find(([c]) => c === "chat_context_usage"), ["chat_context_usage", { draft: "Long instructions." }], what);
    assert.equal(s.pastWindow.value, warned, what);
    s.close();
  }
  assert.notEqual(t.promptPastWindow, undefined);
});
