// node --test: the chat store against a scripted client and real channels
// (events delivered as the app frames them), the reduce table's edges, the
// engine sentences and the composer's give-back rule.
import test from "node:test";
import assert from "node:assert/strict";
import { signal } from "@preact/signals";

import { deliver } from "../ipc/channel.js";
import { createChatStore, TIMING_LIMIT } from "./chat-store.js";
import { createThreadStore } from "./thread-store.js";
import { reduceReply, EMPTY_REPLY, storageSentence } from "./reply.js";
import { engineSentence, ENGINE_MISSING } from "./engine-sentence.js";
import { submitComposer, composerStatus } from "./composer-send.js";
import { Channel } from "../ipc/channel.js";
import { setLanguage, registerTranslations } from "../strings/language.js";
import arTables from "../strings/ar/index.js";
import { LANGS } from "../strings/i18n.js";
import { errorText } from "../ipc/errors.js";
import { compactCount } from "../strings/formats.js";
import { chatSettingsText } from "../strings/tables/chat-settings.js";
import { chatText } from "../strings/tables/chat.js";
import { errorsText } from "../strings/tables/errors.js";
import { createConsentStore } from "../network/consent-store.js";

const tick = () => new Promise((r) => setTimeout(r, 0));
const settle = async () => { for (let i = 0; i < 5; i += 1) await tick(); };

// A client whose commands answer from a script: a value, a function of the
// arguments, or a promise the test resolves. Every call is recorded.
function scripted(script = {}) {
  const calls = [];
  const channels = [];
  const client = {
    calls,
    channels,
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    call: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const entry = script[cmd];
      if (entry === undefined) throw `Command ${cmd} not found`;
      return typeof entry === "function" ? entry(args) : entry;
    },
    channel: () => {
      const ch = new Channel();
      ch.sent = 0;
      channels.push(ch);
      return ch;
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h),
  };
  return client;
}

function emit(ch, ...events) {
  for (const message of events) deliver(ch.id, { index: ch.sent++, message });
}

const MODEL = { id: "tiny", name: "Tiny", source: "imported" };
const done = (id, content, finish = "stop") => ({ type: "done", finish, message: { id, role: "assistant", content, finish } });

function setup(script = {}, { engine = signal({ type: "ready", model: "tiny" }), messages = [], deps = {} } = {}) {
  const base = {
    models_installed: [MODEL],
    settings_get: { defaultModel: "tiny" },
    tools_set_utc_offset: null,
    chat_messages: () => messages,
    chat_context_usage: { used: 0, limit: 4096 },
    chat_threads_list: [],
    chat_thread_create: { id: "t1", title: "", modelRef: { provider: "local", model: "tiny" }, updatedAt: 1 },
    chat_send: { messageId: "a1", userMessageId: "u1" },
    chat_stop: null,
    ...script,
  };
  const client = scripted(base);
  const threads = createThreadStore(client);
  const store = createChatStore(client, { engine, threads, now: () => Date.now(), ...deps });
  return { client, store, threads, engine };
}

test("a send shows the turn at once, streams the reply and ends once on the first done", async () => {
  const finishedMessages = [{ id: "u1", role: "user", content: "Hello" }, { id: "a1", role: "assistant", content: "Hi there", finish: "stop" }];
  let answer;
  const { client, store } = setup({ chat_messages: () => finishedMessages, chat_send: () => new Promise((r) => { answer = r; }) });
  await store.refreshModelsAndAssistants();
  const finished = [];
  store.onReplyFinished((m, timing) => finished.push([m.id, timing.tokenChunks]));
  assert.equal(await store.sendMessage("  Hello  "), true);
  assert.equal(store.messages.value.at(-1).content, "Hello");
  assert.match(store.messages.value.at(-1).id, /^pending-/);
  assert.equal(store.openThreadId.value, "t1");
  await settle();
  const ch = client.channels[0];
  assert.equal(client.calls.find((c) => c.cmd === "chat_send").args.onEvent, ch);
  emit(ch, { type: "started", messageId: "a1", userMessageId: "u1" }, { type: "token", text: "Hi" }, { type: "token", text: " there" });
  assert.equal(store.messages.value.at(-1).id, "u1");
  answer({ messageId: "a1", userMessageId: "u1" });
  const reply = store.activeReply.value;
  assert.equal(reply.stream.state.value.text, "Hi there");
  assert.equal(store.streamingHere.value, true);
  assert.equal(store.busy.value, true);
  emit(ch, { type: "usage", prompt: 10, completion: 2, tps: 12.5 }, done("a1", "Hi there"), done("a1", "second"));
  assert.equal(reply.stream.count.value, 5, "the second done is not folded");
  await settle();
  assert.equal(store.activeReply.value, null);
  assert.equal(store.busy.value, false);
  assert.deepEqual(store.messages.value.map((m) => m.id), ["u1", "a1"]);
  assert.deepEqual(finished, [["a1", 2]]);
  assert.equal(store.replyTiming("a1").tokenChunks, 2);
  assert.equal(client.count("chat_threads_list") >= 1, true, "the list is refreshed after the reply");
});

test("a token after error is dropped and the error stays; unknown events change nothing", () => {
  let state = reduceReply(EMPTY_REPLY, { type: "token", text: "a" });
  assert.equal(reduceReply(state, { type: "mystery", text: "x" }), state);
  assert.equal(reduceReply(state, { type: "token" }), state);
  assert.equal(reduceReply(state, null), state);
  state = reduceReply(state, { type: "error", kind: "engine", message: "Storage custody is not verified" });
  assert.equal(state.error.message, storageSentence());
  assert.equal(reduceReply(EMPTY_REPLY, { type: "done" }).finish, "stop");
  assert.equal(reduceReply(EMPTY_REPLY, { type: "memories", used: 2 }).memories.profile, false);
});

test("the stream ignores a token after error and keeps the card", async () => {
  const { client, store } = setup();
  await store.refreshModelsAndAssistants();
  await store.sendMessage("Hello");
  await settle();
  const ch = client.channels[0];
  emit(ch, { type: "started", messageId: "a1", userMessageId: "u1" }, { type: "token", text: "Part" },
    { type: "error", kind: "engine", message: "the engine stopped" }, { type: "token", text: "late" });
  const reply = store.activeReply.value;
  assert.equal(reply.stream.state.value.text, "Part");
  assert.equal(reply.stream.state.value.error.message, "the engine stopped");
  assert.equal(store.busy.value, false, "a failed reply is not busy");
  assert.ok(store.activeReply.value, "the error card stays until dismissed");
  store.dismissReplyError();
  assert.equal(store.activeReply.value, null);
});

test("with a frame hook, streamed text is folded once per frame and never behind a later event", async () => {
  const frames = [];
  const { client } = setup();
  client.frame = (fn) => frames.push(fn);
  // The hook is read when the store is made.
  const framed = createChatStore(client, { engine: signal({ type: "ready", model: "tiny" }), threads: createThreadStore(client) });
  await framed.refreshModelsAndAssistants();
  await framed.sendMessage("Hello");
  await settle();
  const ch = client.channels[0];
  const reply = framed.activeReply.value;
  let redraws = 0;
  const stop = reply.stream.state.subscribe(() => { redraws += 1; });
  const before = redraws;
  emit(ch, { type: "started", messageId: "a1", userMessageId: "u1" }, { type: "token", text: "One" }, { type: "reasoning", text: "hm" },
    { type: "token", text: " two" });
  assert.equal(reply.stream.state.value.text, "", "text waits for the frame");
  assert.equal(frames.length, 1, "one frame asked for, however many runs");
  frames.shift()();
  assert.equal(reply.stream.state.value.text, "One two");
  assert.equal(reply.stream.state.value.reasoning, "hm");
  assert.equal(redraws - before, 2, "started, then one change for the three runs");
  // A later event takes the held text in first, in order; the stale frame then finds nothing.
  emit(ch, { type: "token", text: " three" }, { type: "error", kind: "engine", message: "the engine stopped" }, { type: "token", text: " late" });
  assert.equal(reply.stream.state.value.text, "One two three");
  assert.equal(reply.stream.state.value.error.message, "the engine stopped");
  for (const fn of frames.splice(0)) fn();
  assert.equal(reply.stream.state.value.text, "One two three", "nothing after the end is folded");
  stop();
});

test("the assistants are read with the models and a failed read keeps the list", async () => {
  let fail = false;
  const list = [{ id: "w", name: "Writer", params: { temperature: 0.4 }, modelRef: null }];
  const { client, store } = setup({ assistants_list: () => { if (fail) throw { kind: "storage_failure" }; return list; } });
  await store.refreshModelsAndAssistants();
  assert.deepEqual(store.assistants.value, list);
  fail = true;
  await store.refreshModelsAndAssistants();
  assert.equal(client.count("assistants_list"), 2);
  assert.deepEqual(store.assistants.value, list);
  assert.equal(store.modelsLoaded.value, true);
});

test("the chat's assistant decides its model unless one was picked by hand, and travels with the chat", async () => {
  const models = [MODEL, { id: "other", name: "Other", source: "imported" }, { id: "big", name: "Big", source: "imported", fit: "tooBig" }];
  const assistants = [
    { id: "w", name: "Writer", emoji: "✍️", modelRef: { provider: "cloud:s1", model: "gpt" } },
    { id: "x", name: "Coder", modelRef: { provider: "local", model: "other" } },
    { id: "y", name: "Huge", modelRef: { provider: "local", model: "big" } },
  ];
  let localOnly = false;
  let updateFails = false;
  const threads = [{ id: "t9", title: "Old", assistantId: "w", modelRef: null, updatedAt: 1 }];
  const { client, store, threads: threadStore } = setup({
    models_installed: models,
    settings_get: () => ({ defaultModel: { provider: "local", model: "tiny" }, localOnly }),
    assistants_list: assistants,
    providers_list: { providers: [{ id: "s1", label: "Home", enabled: true, models: ["gpt"] }] },
    chat_threads_list: threads,
    chat_thread_update: (args) => { if (updateFails) throw { kind: "unknown_assistant", message: "no such assistant" }; return { ...threads[0], ...args }; },
    chat_thread_create: (args) => ({ id: "t1", title: "", modelRef: args.modelRef, assistantId: args.assistantId ?? null, updatedAt: 2 }),
  });
  await store.refreshModelsAndAssistants();
  // A new chat: a usable server model, a local one, one too big for memory, none.
  for (const [id, key] of [["w", "cloud:s1/gpt"], ["x", "other"], ["y", "tiny"], ["", "tiny"]]) {
    await store.chooseAssistant(id);
    assert.equal(store.selectedAssistantId.value, id);
    assert.equal(store.selectedModelKey.value, key, `assistant "${id}"`);
  }
  assert.equal(client.count("chat_thread_update"), 0, "a new chat has nothing to update");
  // Local only leaves the server model out.
  localOnly = true;
  await store.refreshModelsAndAssistants();
  await store.chooseAssistant("w");
  assert.equal(store.selectedModelKey.value, "tiny");
  localOnly = false;
  await store.refreshModelsAndAssistants();
  // A model picked by hand stays when an assistant is chosen after it.
  await store.chooseModel("big");
  await store.chooseAssistant("x");
  assert.equal(store.selectedModelKey.value, "big");
  // The new chat is created with its assistant.
  await store.sendMessage("Hello");
  await settle();
  assert.deepEqual(client.calls.find((c) => c.cmd === "chat_thread_create").args,
    { modelRef: { provider: "local", model: "big", label: "" }, assistantId: "x" });
  // An open thread brings its own assistant; a change is stored and a refusal shown.
  await threadStore.refreshThreads();
  await store.openThread("t9");
  await settle();
  assert.equal(store.selectedAssistantId.value, "w");
  assert.equal(store.selectedModelKey.value, "cloud:s1/gpt");
  await store.chooseAssistant("");
  assert.deepEqual(client.calls.filter((c) => c.cmd === "chat_thread_update").at(-1).args, { id: "t9", assistantId: "" });
  assert.equal(store.selectedModelKey.value, "tiny");
  updateFails = true;
  await store.chooseAssistant("x");
  assert.equal(store.chatNotice.value !== null, true, "the refusal is shown");
});

test("a stop takes in the text still waiting for its frame", async () => {
  const { client } = setup();
  client.frame = () => {};
  const store = createChatStore(client, { engine: signal({ type: "ready", model: "tiny" }), threads: createThreadStore(client) });
  await store.refreshModelsAndAssistants();
  await store.sendMessage("Hello");
  await settle();
  emit(client.channels[0], { type: "started", messageId: "a1", userMessageId: "u1" }, { type: "token", text: "Kept" });
  store.stopReply();
  assert.equal(store.messages.value.at(-1).content, "Kept");
  assert.equal(store.messages.value.at(-1).finish, "cancelled");
});

test("a stop before started sends one chat_stop once the id arrives", async () => {
  let answer;
  const { client, store } = setup({ chat_send: () => new Promise((r) => { answer = r; }) });
  await store.refreshModelsAndAssistants();
  await store.sendMessage("Hello");
  await settle();
  store.stopReply();
  assert.equal(store.activeReply.value, null, "busy ends at once");
  assert.equal(client.count("chat_stop"), 0);
  emit(client.channels[0], { type: "started", messageId: "a1", userMessageId: "u1" });
  await settle();
  answer({ messageId: "a1", userMessageId: "u1" });
  await settle();
  assert.deepEqual(client.calls.filter((c) => c.cmd === "chat_stop").map((c) => c.args), [{ messageId: "a1" }]);
});

test("a stop after some text keeps it as a stopped reply; a failed stop removes it and reloads at the real end", async () => {
  for (const stopFails of [false, true]) {
    let reloads = 0;
    const { client, store } = setup({
      chat_stop: stopFails ? () => { throw { kind: "invalid_chat_operation", reason: "no such reply" }; } : null,
      chat_messages: () => { reloads += 1; return []; },
    });
    await store.refreshModelsAndAssistants();
    await store.sendMessage("Hello");
    await settle();
    const ch = client.channels[0];
    emit(ch, { type: "started", messageId: "a1", userMessageId: "u1" }, { type: "token", text: "Half an" });
    store.stopReply();
    const kept = store.messages.value.find((m) => m.id === "a1");
    assert.equal(kept.finish, "cancelled");
    assert.equal(kept.content, "Half an");
    assert.equal(store.busy.value, false);
    await settle();
    if (!stopFails) {
      assert.equal(store.chatNotice.value, null);
      continue;
    }
    assert.equal(store.chatNotice.value, "no such reply");
    assert.equal(store.messages.value.some((m) => m.id === "a1"), false, "no \"Stopped\" on a reply still being written");
    const before = reloads;
    emit(ch, { type: "token", text: " answer" }, done("a1", "Half an answer"));
    await settle();
    assert.equal(reloads, before + 1, "the detached reply's end reloads the thread");
  }
});

test("a slow load of thread A that answers after B opened does not replace B", async () => {
  const answers = {};
  const { store } = setup({ chat_messages: ({ threadId }) => new Promise((r) => { answers[threadId] = r; }) });
  const a = store.openThread("A");
  const b = store.openThread("B");
  answers.B([{ id: "b1", role: "user", content: "in B" }]);
  await b;
  answers.A([{ id: "a1", role: "user", content: "in A" }]);
  await a;
  assert.equal(store.openThreadId.value, "B");
  assert.deepEqual(store.messages.value.map((m) => m.id), ["b1"]);
});

test("a long chat opens on its newest page, older pages go above on request, and a reload keeps what is shown", async () => {
  const branch = Array.from({ length: 450 }, (_, i) => ({ id: `m${i}`, role: i % 2 ? "assistant" : "user", content: `${i}` }));
  const page = ({ limit, before }) => {
    const end = before ? branch.findIndex((m) => m.id === before) : branch.length;
    return limit === undefined ? branch : branch.slice(Math.max(0, end - limit), end);
  };
  const { client, store } = setup({ chat_messages: page });
  await store.openThread("long");
  assert.deepEqual(client.calls.filter((c) => c.cmd === "chat_messages").map((c) => c.args), [{ threadId: "long", limit: 200 }]);
  assert.equal(store.messages.value.length, 200);
  assert.equal(store.messages.value[0].id, "m250");
  assert.equal(await store.loadEarlier(), true);
  assert.deepEqual(store.messages.value.map((m) => m.id), branch.slice(50).map((m) => m.id));
  assert.equal(await store.loadEarlier(), true);
  assert.deepEqual(store.messages.value.map((m) => m.id), branch.map((m) => m.id));
  assert.equal(store.earlierFrom.value, null);
  assert.equal(await store.loadEarlier(), false, "nothing older is asked for");
  await store.loadMessages("long");
  assert.deepEqual(client.calls.at(-1).args, { threadId: "long", limit: 450 });
  assert.equal(store.messages.value.length, 450);
  await store.openThread("short");
  assert.deepEqual(client.calls.filter((c) => c.cmd === "chat_messages").at(-1).args, { threadId: "short", limit: 200 });
});

test("the 51st finished reply evicts the oldest timing", async () => {
  const { client, store } = setup({ chat_messages: [] });
  await store.refreshModelsAndAssistants();
  for (let i = 1; i <= TIMING_LIMIT + 1; i += 1) {
    await store.sendMessage(`q${i}`);
    await settle();
    emit(client.channels.at(-1), { type: "started", messageId: `m${i}`, userMessageId: `u${i}` }, done(`m${i}`, "x"));
    await settle();
  }
  assert.equal(store.replyTiming("m1"), null);
  assert.ok(store.replyTiming("m2"));
  assert.ok(store.replyTiming(`m${TIMING_LIMIT + 1}`));
});

test("an engine that fails while the reply waits gives its reason, or that the model did not start", async () => {
  for (const [failure, expected] of [[{ type: "failed", reason: "out of memory" }, "out of memory"], [{ type: "failed" }, "The model did not start."]]) {
    const engine = signal({ type: "starting", model: "tiny" });
    const { client, store } = setup({}, { engine });
    await store.refreshModelsAndAssistants();
    await store.sendMessage("Hello");
    await settle();
    assert.equal(client.count("chat_send"), 0, "nothing is sent while the engine starts");
    engine.value = failure;
    await settle();
    assert.deepEqual(store.activeReply.value.stream.state.value.error, { kind: "engine", message: expected });
    assert.equal(client.count("chat_send"), 0);
  }
});

test("whenever nothing was sent the composer gets its text and files back", async () => {
  // A refused model step in an existing thread.
  {
    const { store, threads } = setup({ chat_thread_update: () => { throw { kind: "write_blocked", reason: "" }; } });
    await store.refreshModelsAndAssistants();
    threads.addThread({ id: "old", title: "Old", modelRef: null, updatedAt: 1 });
    await store.openThread("old");
    let field = "My question";
    const outcome = await submitComposer(store, field, { setText: (t) => { field = t; } });
    assert.equal(outcome, "returned");
    assert.equal(field, "My question");
    assert.equal(store.messages.value.length, 0);
    assert.equal(store.chatNotice.value, storageSentence());
  }
  // A stop while the engine loads, in an existing thread.
  {
    const engine = signal({ type: "starting", model: "tiny" });
    const { client, store, threads } = setup({}, { engine });
    await store.refreshModelsAndAssistants();
    threads.addThread({ id: "old", title: "Old", modelRef: { provider: "local", model: "tiny" }, updatedAt: 1 });
    await store.openThread("old");
    store.composerAttachments.value = [{ id: "f1", name: "notes.txt", kind: "document" }];
    let field = "Wait for it";
    assert.equal(await submitComposer(store, field, { setText: (t) => { field = t; } }), "sent");
    assert.equal(field, "");
    await settle();
    store.stopReply();
    await settle();
    assert.deepEqual(store.takeReturnedDraft(), { threadId: "old", text: "Wait for it" });
    assert.deepEqual(store.composerAttachments.value.map((a) => a.id), ["f1"]);
    assert.equal(store.messages.value.length, 0);
    assert.equal(client.count("chat_send") + client.count("chat_stop"), 0);
  }
  // Blank text without files, a busy window and no model send nothing.
  {
    const { client, store } = setup({ models_installed: [] });
    assert.equal(await store.sendMessage("   "), false);
    await store.refreshModelsAndAssistants();
    let field = "Hello";
    assert.equal(await submitComposer(store, field, { setText: (t) => { field = t; } }), "kept");
    assert.equal(composerStatus.value, "no-model");
    assert.equal(field, "Hello");
    assert.equal(client.count("chat_thread_create") + client.count("chat_send"), 0);
  }
});

test("a second send while one answers is refused; regenerate and versions", async () => {
  const list = [{ id: "u1", role: "user", content: "Q" }, { id: "a1", role: "assistant", content: "A1", siblingIndex: 0, siblingCount: 1 }];
  const { client, store } = setup({
    chat_messages: () => list,
    chat_regenerate: { messageId: "a2", userMessageId: "u1" },
    chat_switch_branch: ({ direction }) => [list[0], { ...list[1], siblingIndex: direction < 0 ? 0 : 1, siblingCount: 2 }],
  });
  await store.refreshModelsAndAssistants();
  await store.sendMessage("Q");
  await settle();
  assert.equal(await store.sendMessage("again"), false);
  emit(client.channels[0], { type: "started", messageId: "a1", userMessageId: "u1" }, done("a1", "A1"));
  await settle();
  assert.equal(await store.regenerateReply("a1"), true);
  assert.deepEqual(store.messages.value.map((m) => m.id), ["u1"], "the list is cut before the regenerated reply");
  assert.deepEqual(client.calls.find((c) => c.cmd === "chat_regenerate").args.messageId, "a1");
  emit(client.channels[1], { type: "started", messageId: "a2", userMessageId: "u1" }, done("a2", "A2"));
  await settle();
  assert.equal(await store.switchBranch("a1", -1), true);
  assert.equal(store.messages.value[1].siblingCount, 2);
  assert.equal(store.messages.value[1].siblingIndex, 0);
});

test("a model chosen while replying waits for the end of the reply", async () => {
  const { client, store } = setup({
    models_installed: [MODEL, { id: "big", name: "Big", source: "imported" }],
    chat_thread_update: ({ id, modelRef }) => ({ id, modelRef, updatedAt: 2 }),
  });
  await store.refreshModelsAndAssistants();
  await store.sendMessage("Q");
  await settle();
  await store.chooseModel("big");
  assert.deepEqual(store.deferredModelSwitch.value, { threadId: "t1", modelId: "big" });
  assert.equal(store.selectedModelKey.value, "tiny");
  emit(client.channels[0], { type: "started", messageId: "a1", userMessageId: "u1" }, done("a1", "x"));
  await settle();
  assert.equal(store.selectedModelKey.value, "big");
  assert.equal(client.calls.find((c) => c.cmd === "chat_thread_update").args.modelRef.model, "big");
});

test("engine sentences", () => {
  const cases = [
    ["engine", "", "The engine could not start.", "engine"],
    ["engine", "the chat engine is not ready: no model is installed yet", "No model is installed yet. Choose one in Models to start chatting.", "no-model"],
    ["engine", ENGINE_MISSING, "Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.", "no-engine"],
    ["memory_tight", `memory-tight:${4 * 1024 ** 3}:${2 * 1024 ** 3}:${1024 ** 3}:tiny`,
      "Memory is tight for tiny: it needs about 4.0 GB and 2.0 GB is free right now, which leaves less than 1.0 GB for your other apps.", "memory"],
    ["engine", "the engine did not start: no free local port: 8080", "The engine could not start: it could not open a local port.", "engine"],
    ["engine", "the engine did not start: the model did not finish loading within 60 s: still reading",
      "The model did not finish loading in time. Try again, or choose a smaller model.", "engine"],
    ["engine", "the engine did not start: the engine process exited (signal 9): killed", "The engine stopped unexpectedly.", "engine"],
    ["engine", "the chat engine is not ready: model is warming", "Model is warming", "engine"],
    ["engine", "\u001b[31mboom\u001b[0m", "boom", "engine"],
    ["tool_refused", "not_local_model", "Agent mode runs only on a model on this device.", "agent"],
    ["tool_refused", "not_offered", "Agent mode has no tool to use in this chat.", "agent"],
    ["tool_refused", "This chat's assistant has no tools on.", "This chat's assistant has no tools on.", "agent"],
    ["picture_refused", "scan.webp", "The model could not read the picture scan.webp, so this question was not answered. Ask again: that picture will be left out from now on.", "engine"],
    ["pictures_too_large", "4", "This question's pictures do not fit in what the model can read at once. Ask again with fewer pictures, or with a shorter question.", "engine"],
    ["pictures_too_slow", "4", "This question's pictures took too long to read, so it was not answered. Ask again, perhaps with fewer or smaller pictures.", "engine"],
    ["context", "this message needs 1311 tokens but the model window leaves 176", "The model's memory for this chat is too small. Start a new chat or choose a larger one.", "engine"],
    ["message_too_long", "5012:1750", "This message is too long for this model: it takes about 5K tokens, and 1.8K are left for it. Shorten it, or attach it as a file.", "too-long"],
    ["message_too_long", "900:0", "This message is too long for this model: it takes about 900 tokens, and 0 are left for it. Shorten it, or attach it as a file.", "too-long"],
    // A count the engine refused past its window: more than the window, never rounded above it.
    ["message_too_long", ">4159:1750", "This message is too long for this model: it takes more than 4.1K tokens, and 1.8K are left for it. Shorten it, or attach it as a file.", "too-long"],
    ["message_too_long", ">999:0", "This message is too long for this model: it takes more than 999 tokens, and 0 are left for it. Shorten it, or attach it as a file.", "too-long"],
    ["message_too_long", ">>4159:1750", ">>4159:1750", "engine"],
    // Not the counts it is sent as: said as the core's words are, never with "undefined".
    ["message_too_long", "this message needs many tokens", "this message needs many tokens", "engine"],
    ["summary", "the earlier conversation could not be summarised: the model returned an empty summary", "This chat could not be summarised. Start a new chat to go on.", "engine"],
    ["engine_ended", "connection error: connection closed before a response", "The engine stopped while it was answering, so this answer is not complete. Tolvar starts it again: ask again in a moment.", "engine"],
    ["engine_ended", "connection error: Connection refused", "The engine stopped while it was answering, so this answer is not complete. Tolvar starts it again: ask again in a moment.", "engine"],
  ];
  for (const [kind, message, sentence, form] of cases) {
    const got = engineSentence(kind, message);
    assert.equal(got.sentence, sentence, message);
    assert.equal(got.form, form, message);
  }
  // The page's language, never the count or the engine's English.
  registerTranslations("ar", arTables);
  setLanguage("ar");
  try {
    for (const [kind, message, want] of [["pictures_too_large", "4", chatText.picturesTooLarge], ["pictures_too_slow", "4", chatText.picturesTooSlow],
      ["message_too_long", "5012:1750", chatText.messageTooLong.replace("{message}", "5\u00A0آلاف").replace("{room}", "1.8\u00A0ألف")],
      ["context", "this message needs 1311 tokens but the model window leaves 176", errorsText.kinds.context_too_small],
      ["summary", "the earlier conversation could not be summarised: the model returned an empty summary", errorsText.kinds.summary_failed],
      ["http", 'HTTP 400: {"error":{"type":"invalid_request_error"}}', chatText.engineRefused],
      ["io", "connection error: connection closed before a response", chatText.engineUnreachable]]) {
      const arabic = engineSentence(kind, message).sentence;
      assert.equal(arabic, want, kind);
      assert.match(arabic.replace(/\d+(\.\d)?/g, ""), /^[^A-Za-z0-9]+$/u, arabic);
    }
    // A count said in thousands takes the counted word's form after "thousand".
    assert.match(engineSentence("message_too_long", "5012:1750").sentence, /5\u00A0آلاف رمز،/u);
    // The app's own name is the only Latin word; the engine's words stay in the details.
    const ended = engineSentence("engine_ended", "connection error: connection closed before a response");
    assert.equal(ended.sentence, chatText.engineEnded);
    assert.match(ended.sentence.replace("Tolvar", ""), /^[^A-Za-z0-9]+$/u, ended.sentence);
    assert.equal(ended.details, "connection error: connection closed before a response");
  } finally {
    setLanguage("en");
  }
  const refusal = 'HTTP 400: {"error":{"code":400,"message":"the request carries more than 8 pictures","type":"invalid_request_error"}}';
  assert.deepEqual(engineSentence("http", refusal), { sentence: "The model's engine refused this question. Ask it another way, or start a new chat.", form: "engine", details: refusal });
  // An engine whose connection failed is not reached, never "not ready", and its words are details only.
  const closed = "connection error: connection closed before a response";
  assert.deepEqual(engineSentence("io", closed), { sentence: chatText.engineUnreachable, form: "engine", details: closed });
  for (const kind of ["context", "summary"]) assert.equal(engineSentence(kind, "the core's words").details, "the core's words", kind);
  for (const raw of ["the engine did not start: no free local port: 8080", "the engine did not start: the engine process exited (code 1): boom"]) {
    assert.equal(engineSentence("engine", raw).details, raw);
  }
});

// A message the engine would not count, being past its window, is said as
// "more than" its least count in every language, never as the sentence
// that gives it as about a number.
test("a message past the engine's window is said as more than its least count in every language", async () => {
  const seen = new Set();
  try {
    for (const code of LANGS) {
      if (code !== "en") registerTranslations(code, (await import(`../strings/${code}/index.js`)).default);
      setLanguage(code);
      const { sentence, form } = engineSentence("message_too_long", ">4159:1750");
      assert.equal(form, "too-long", code);
      assert.equal(sentence, chatText.messageTooLongMore.replace("{message}", compactCount(4159, code, "floor")).replace("{room}", compactCount(1750, code)), code);
      assert.notEqual(sentence, engineSentence("message_too_long", "4159:1750").sentence, code);
      seen.add(sentence);
    }
  } finally {
    setLanguage("en");
  }
  assert.equal(seen.size, LANGS.length);
});

// Instructions past the model's window: in every language the page says what
// to do (shorten them in Assistants, or choose another assistant or model),
// never the core's English counts nor the sentence that blames the chat.
test("an assistant's instructions past the window are said in every language", async () => {
  const raw = "the assistant's instructions need 5319 tokens but the model window leaves 4056";
  const english = engineSentence("instructions_too_long", raw);
  assert.equal(english.sentence, "This assistant's instructions are longer than the model can read at once. Shorten them in Assistants, or choose another assistant or a model with a larger memory.");
  assert.equal(english.details, raw);
  assert.equal(errorText({ kind: "instructions_too_long", message: raw }), english.sentence);
  const seen = new Set();
  try {
    for (const code of LANGS) {
      if (code !== "en") registerTranslations(code, (await import(`../strings/${code}/index.js`)).default);
      setLanguage(code);
      const { sentence, form } = engineSentence("instructions_too_long", raw);
      assert.equal(form, "engine", code);
      assert.equal(sentence, errorsText.kinds.instructions_too_long, code);
      assert.notEqual(sentence, errorsText.kinds.context_too_small, code);
      assert.doesNotMatch(sentence, /5319|4056|tokens/, code);
      if (code !== "en") assert.notEqual(sentence, english.sentence, code);
      assert.equal(errorText({ kind: "instructions_too_long", message: raw }), sentence, code);
      seen.add(sentence);
    }
  } finally {
    setLanguage("en");
  }
  assert.equal(seen.size, LANGS.length);
});

test("the chosen reply preset's instruction goes with the composer's send, and only while chosen", async () => {
  const { chosenPreset, presetOptions } = await import("./presets.js");
  const { client, store } = setup({ chat_send: () => new Promise(() => {}) });
  await store.refreshModelsAndAssistants();
  chosenPreset.value = { id: "preset-a", name: "Brief", instruction: "Answer in one line." };
  let field = "Hello";
  assert.equal(await submitComposer(store, field, { setText: (t) => { field = t; }, options: presetOptions() }), "sent");
  await settle();
  assert.equal(client.calls.find((c) => c.cmd === "chat_send").args.instruction, "Answer in one line.");
  chosenPreset.value = null;
  assert.deepEqual(presetOptions(), {});
});

test("settings made before the chat exists go to the thread it creates, before the first message", async () => {
  const { client, store } = setup({ chat_thread_update: (args) => ({ id: args.id, title: "", params: args.params, updatedAt: 2 }) });
  await store.refreshModelsAndAssistants();
  store.pendingParams.value = { temperature: 0.3, maxTokens: 512 };
  assert.equal(await store.sendMessage("Hello"), true);
  await settle();
  const order = client.calls.map((c) => c.cmd).filter((c) => ["chat_thread_create", "chat_thread_update", "chat_send"].includes(c));
  assert.deepEqual(order, ["chat_thread_create", "chat_thread_update", "chat_send"]);
  assert.deepEqual(client.calls.find((c) => c.cmd === "chat_thread_update").args, { id: "t1", params: { temperature: 0.3, maxTokens: 512 } });
  assert.equal(store.pendingParams.value, null);
  // Kept settings do not follow the person into another chat.
  store.pendingParams.value = { topP: 0.5 };
  await store.openThread("t9");
  assert.equal(store.pendingParams.value, null);
});

test("a message waiting for its model carries the chosen preset's instruction", async () => {
  const { client } = setup({ models_installed: [], chat_send_waiting: { userMessageId: "u1" } });
  const threads = createThreadStore(client);
  const store = createChatStore(client, { engine: signal({ type: "starting" }), threads, preparing: () => true });
  await store.refreshModelsAndAssistants();
  assert.equal(await store.sendMessage("Hello", null, { instruction: "Be brief." }), true);
  assert.equal(client.calls.find((c) => c.cmd === "chat_send_waiting").args.instruction, "Be brief.");
});

test("a new chat takes the default model the settings name by reference, not the first one listed", async () => {
  const models = [{ id: "first", name: "First" }, { id: "chosen", name: "Chosen" }];
  for (const defaultModel of [{ provider: "local", model: "chosen", label: "" }, "chosen"]) {
    const { store } = setup({ models_installed: models, settings_get: { defaultModel } });
    await store.refreshModelsAndAssistants();
    await store.openThread(null);
    assert.equal(store.selectedModelKey.value, "chosen", JSON.stringify(defaultModel));
  }
});

test("a reply's tool requests and ends reach the window's approval queue, the clock's offset sent first", async () => {
  const client = scripted({
    models_installed: [MODEL], settings_get: { defaultModel: "tiny" }, tools_set_utc_offset: null, chat_messages: [],
    chat_context_usage: { used: 0, limit: 4096 }, chat_threads_list: [],
    chat_thread_create: { id: "t1", title: "", modelRef: { provider: "local", model: "tiny" }, updatedAt: 1 },
    chat_send: { messageId: "a1", userMessageId: "u1" },
  });
  const seen = [];
  const store = createChatStore(client, { engine: signal({ type: "ready", model: "tiny" }), threads: createThreadStore(client), onToolEvent: (e) => seen.push(e.type) });
  await store.refreshModelsAndAssistants();
  await store.sendMessage("What time is it?");
  await settle();
  const order = client.calls.map((c) => c.cmd);
  assert.ok(order.indexOf("tools_set_utc_offset") >= 0 && order.indexOf("tools_set_utc_offset") < order.indexOf("chat_send"));
  assert.equal(client.calls.find((c) => c.cmd === "tools_set_utc_offset").args.minutes, -new Date().getTimezoneOffset());
  emit(client.channels[0], { type: "started", messageId: "a1" }, { type: "toolApproval", request: { actionId: "x" } }, { type: "token", text: "a" },
    { type: "toolEnded", actionId: "x", status: "denied" }, done("a1", "a"), { type: "toolApproval", request: { actionId: "late" } });
  assert.deepEqual(seen, ["toolApproval", "toolEnded"]);
});

test("an armed Agent switch sends the next message as a task, stops it as a task, and a refused start clears it", async () => {
  const { client, store } = setup({ agent_start: { messageId: "a1", userMessageId: "u1" }, agent_stop: null });
  await store.refreshModelsAndAssistants();
  store.agent.setArmed(true);
  assert.equal(await store.sendMessage("Sort my notes"), true);
  await settle();
  assert.equal(client.count("chat_send"), 0);
  const started = client.calls.find((c) => c.cmd === "agent_start").args;
  assert.deepEqual({ ...started, onEvent: null }, { threadId: "t1", text: "Sort my notes", attachmentIds: [], pageSources: [], onEvent: null });
  assert.equal(store.agent.armed.value, false, "the switch arms one message");
  const ch = client.channels[0];
  emit(ch, { type: "started", messageId: "a1", userMessageId: "u1" }, { type: "agentPlan", steps: ["Read", "Sort"] },
    { type: "agentStep", step: 1, limit: 8 });
  await settle();
  assert.deepEqual(store.agent.task.value.plan, ["Read", "Sort"]);
  assert.equal(store.agent.task.value.step, 1);
  store.stopReply();
  await settle();
  assert.equal(store.agent.task.value.stopping, true);
  assert.deepEqual(client.calls.filter((c) => c.cmd === "agent_stop").map((c) => c.args), [{ messageId: "a1" }]);
  assert.equal(client.count("chat_stop"), 0);
  emit(ch, { type: "agentEnded", reason: "stopped" }, done("a1", "", "cancelled"));
  await settle();
  assert.equal(store.agent.task.value.ended, "stopped");
  assert.equal(store.agent.task.value.stopping, false);

  const refused = setup({ agent_start: () => Promise.reject({ kind: "tool_refused", code: "not_local_model", detail: "Agent mode runs only on a model on this device." }) });
  await refused.store.refreshModelsAndAssistants();
  refused.store.agent.setArmed(true);
  await refused.store.sendMessage("Do it");
  await settle();
  assert.equal(refused.store.agent.task.value, null);
});

test("compact and continue opens the new chat; a temporary one replaces the old and deletes it", async () => {
  const made = { id: "t2", title: "", private: false, updatedAt: 2 };
  const { client, threads } = setup({ chat_compact_continue: () => made, chat_thread_delete: null });
  const went = [];
  const store = createChatStore(client, { engine: signal({ type: "ready", model: "tiny" }), threads, go: (id) => went.push(id) });
  assert.equal(await store.compactAndContinue(), false, "no open chat");
  await store.openThread("t1");
  assert.equal(await store.compactAndContinue(), true);
  const asked = client.calls.find((c) => c.cmd === "chat_compact_continue").args;
  assert.deepEqual(asked, { threadId: "t1", openingNote: "This is a shortened copy. The earlier chat is still in Conversations." });
  assert.deepEqual(went, ["t2"]);
  assert.equal(client.count("chat_thread_delete"), 0, "the old chat stays");
  assert.equal(threads.knownThread("t2")?.id, "t2");

  made.id = "t3";
  made.private = true;
  store.temporary.value = { threadId: "t2" };
  await store.openThread("t2");
  assert.equal(await store.compactAndContinue(), true);
  await settle();
  assert.equal(store.openThreadId.value, "t3");
  assert.deepEqual(store.temporary.value, { threadId: "t3" });
  assert.deepEqual(client.calls.filter((c) => c.cmd === "chat_thread_delete").map((c) => c.args), [{ id: "t2" }]);
  assert.equal(threads.knownThread("t2"), null);

  // While the summary is written the chat says so, and sends nothing.
  let finish;
  const slow = setup({ chat_compact_continue: () => new Promise((resolve) => { finish = resolve; }) });
  await slow.store.openThread("t1");
  const writing = slow.store.compactAndContinue();
  await settle();
  assert.equal(slow.store.summarising.value, "t1");
  assert.equal(slow.store.busy.value, true);
  finish({ id: "t4", title: "", private: false, updatedAt: 3 });
  assert.equal(await writing, true);
  assert.equal(slow.store.summarising.value, null);
  assert.equal(slow.store.busy.value, false);

  const failing = setup({ chat_compact_continue: () => { throw { kind: "summary_failed", reason: "no local model is ready", cause: "no_model" }; } });
  await failing.store.openThread("t1");
  assert.equal(await failing.store.compactAndContinue(), false);
  // The details say why in the page's words, never the app's English; the sentence says what to do.
  const said = failing.store.summaryRefused.value;
  assert.deepEqual({ threadId: said?.threadId, sentence: said?.sentence, details: said?.details },
    { threadId: "t1", sentence: errorsText.kinds.summary_failed, details: errorsText.summaryCauses.no_model });
  assert.equal(failing.store.summarising.value, null);
  // Once what it depended on changes, the offer is made again: another
  // engine state, or another count of the chat.
  failing.engine.value = { type: "ready", model: "other" };
  assert.equal(failing.store.summaryRefused.value, null);
  assert.equal(await failing.store.compactAndContinue(), false);
  assert.notEqual(failing.store.summaryRefused.value, null);
  failing.store.contextUsage.value = { used: 3900, limit: 4096 };
  assert.equal(failing.store.summaryRefused.value, null);
});

test("a question too long for the model is opened to shorten, or its text attached as a file", async () => {
  const long = "tide rows east of the quay, ".repeat(400);
  const stored = [{ id: "u1", role: "user", content: long }, { id: "a1", role: "assistant", content: "", finish: "error",
    notice: { kind: "message_too_long", text: "3000:1200" } }];
  const file = { id: "f1", name: "message.txt", kind: "text", bytes: long.length };
  const { client, store } = setup({ chat_messages: () => stored, chat_attach_text: () => file, chat_attachment_delete: null });
  await store.openThread("t1");
  assert.equal(store.questionOf("a1"), "u1");
  assert.equal(store.questionOf("u1"), null, "a question answers nothing");

  assert.equal(await store.shortenQuestion("u1"), undefined);
  assert.deepEqual(store.editTarget.value, { id: "u1", text: long });
  store.cancelEditing();

  assert.equal(await store.questionAsFile("u1"), true);
  assert.deepEqual(client.calls.filter((c) => c.cmd === "chat_attach_text").map((c) => c.args), [{ name: "message.txt", text: long }]);
  assert.deepEqual(store.composerAttachments.value, [file]);
  assert.equal(await store.questionAsFile("a1"), false, "only a question's text is attached");
  assert.equal(client.count("chat_attach_text"), 1);

  // A chat left while the file is stored keeps no file of another chat's composer.
  let stores;
  const moving = setup({ chat_messages: () => stored, chat_attach_text: () => new Promise((r) => { stores = r; }), chat_attachment_delete: null });
  await moving.store.openThread("t1");
  const attaching = moving.store.questionAsFile("u1");
  await settle();
  await moving.store.openThread("t9");
  stores(file);
  assert.equal(await attaching, false);
  assert.deepEqual(moving.store.composerAttachments.value, []);
  assert.deepEqual(moving.client.calls.filter((c) => c.cmd === "chat_attachment_delete").map((c) => c.args), [{ id: "f1" }]);
});

test("pages read on request and the web search go with the next send only; a refused page says why", async () => {
  const page = { url: "https://pages.example.com/tides", title: "Tides", text: "High water at six." };
  let refuse = false;
  const { client, store } = setup({
    chat_fetch_page: (args) => {
      if (refuse) throw { kind: "invalid_setting", key: "url", reason: "Use an https address on the public internet." };
      return { ...page, extra: 1, urlAsked: args.url };
    },
    chat_send: () => new Promise(() => {}),
  });
  await store.refreshModelsAndAssistants();
  assert.deepEqual(await store.addPage(), { ok: true });
  assert.deepEqual(await store.addPage(), { ok: true }, "the same page again replaces it");
  assert.equal(client.calls.find((c) => c.cmd === "chat_fetch_page").args.url, "", "the question asks for the address");
  assert.deepEqual(store.composerPages.value, [page]);
  refuse = true;
  const refused = await store.addPage();
  assert.equal(refused.ok, false);
  assert.match(refused.error, /https address on the public internet/);
  assert.equal(store.composerPages.value.length, 1);

  store.toggleSearchWeb();
  assert.equal(await store.sendMessage("when is high water?"), true);
  await settle();
  const sent = client.calls.find((c) => c.cmd === "chat_send").args;
  assert.equal(sent.searchWeb, true);
  assert.deepEqual(sent.pageSources, [page], "only the three members of a page source");
  assert.deepEqual(store.composerPages.value, [], "the pages went with that message");
  store.removePage(page.url);
  store.toggleSearchWeb();
  assert.equal(store.searchWeb.value, false);
});

test("stop thinking and answer asks again without thinking, keeping the thought above the new answer", async () => {
  const { client, store } = setup({ chat_regenerate: { messageId: "a2", userMessageId: "u1" } });
  await store.refreshModelsAndAssistants();
  await store.sendMessage("Why is the sky blue?");
  await settle();
  const ch = client.channels[0];
  emit(ch, { type: "started", messageId: "a1", userMessageId: "u1" });
  assert.equal(await store.stopThinkingAndAnswer(), false, "nothing to stop before any reasoning");
  emit(ch, { type: "reasoning", text: "Rayleigh scattering" });
  assert.equal(await store.stopThinkingAndAnswer(), true);
  await settle();
  assert.equal(client.calls.filter((c) => c.cmd === "chat_stop").at(-1)?.args.messageId, "a1");
  const again = client.calls.find((c) => c.cmd === "chat_regenerate");
  assert.deepEqual([again.args.messageId, again.args.thinking], ["a1", false]);
  assert.equal(store.interruptedThought.value, "Rayleigh scattering");
  assert.equal(store.activeReply.value?.kind, "regenerate");
  // Once the answer writes text there is nothing left to stop.
  emit(client.channels[1], { type: "started", messageId: "a2", userMessageId: "u1" }, { type: "token", text: "Because" });
  assert.equal(await store.stopThinkingAndAnswer(), false);
  emit(client.channels[1], done("a2", "Because"));
  await settle();
  assert.equal(store.interruptedThought.value, null);
});

test("a reply whose chat asked a network question while it ran is marked; one asked before it began is not", async () => {
  const consent = createConsentStore({ call: async () => null }, () => ({}));
  const question = (requestId, threadId, purpose = "web_search") => ({ requestId, purpose, host: "search.example", exactText: "q", threadId });
  const { client, store } = setup({ chat_send: () => ({ messageId: "a1", userMessageId: "u1" }) }, {
    deps: {
      questionsIn: (threadId) => consent.threadCounts.peek()[threadId] ?? 0,
      markAsked: (id) => consent.markAsked(id),
    },
  });
  await store.refreshModelsAndAssistants();
  consent.receive(question("r0", "t1"));
  assert.equal(await store.sendMessage("first"), true);
  await settle();
  // A question of another chat, or of a purpose no chat asks for, is not this reply's.
  consent.receive(question("r1", "t2"));
  consent.receive(question("r2", "t1", "model_download"));
  emit(client.channels[0], { type: "started", messageId: "a1", userMessageId: "u1" }, done("a1", "one"));
  await settle();
  assert.equal(consent.asked.value.has("a1"), false);

  client.calls.length = 0;
  assert.equal(await store.sendMessage("second"), true);
  await settle();
  consent.receive(question("r3", "t1"));
  // The same question again counts once.
  consent.receive(question("r3", "t1"));
  emit(client.channels[1], { type: "started", messageId: "a2", userMessageId: "u2" }, done("a2", "two"));
  await settle();
  assert.deepEqual([...consent.asked.value], ["a2"]);
});

test("a file attached to a new chat makes no chat: the send makes it and carries the file, and a refusal names its cause", async () => {
  const refusals = { "/gone.txt": "cannot read the file: no file", "/tape.bin": "files of type .bin are not supported yet", "/IMG_4410.heic": "the file is a picture in the HEIC format, which this computer cannot read; save it as PNG or JPEG", "content://x": "This file cannot be opened here." };
  const { client, store } = setup({
    chat_attach: (args) => {
      if (refusals[args.path]) throw { kind: "invalid_chat_operation", reason: refusals[args.path] };
      if (args.path === "/a-folder") throw { kind: "not_a_file", found: "folder" };
      if (args.path === "/a-pipe") throw { kind: "not_a_file", found: "fifo", detail: "that is a FIFO, not a file" };
      return { id: "f1", name: "notes.txt", kind: "text", bytes: 5 };
    },
  });
  await store.refreshModelsAndAssistants();
  await store.openThread(null);
  assert.deepEqual(await store.attachFile("/home/me/notes.txt"), { ok: true, file: { id: "f1", name: "notes.txt", kind: "text", bytes: 5 } });
  assert.equal(client.count("chat_thread_create"), 0, "attaching made a chat");
  assert.deepEqual(client.calls.find((c) => c.cmd === "chat_attach").args, { path: "/home/me/notes.txt" });
  assert.equal(store.openThreadId.peek(), null);

  const composer = chatSettingsText.composer;
  const said = async (path) => (await store.attachFile(path)).error;
  assert.equal(await said("/gone.txt"), composer.noFileThere);
  assert.equal(await said("/a-folder"), "At that name there is a folder, not a file. Choose a regular file.");
  assert.equal(await said("/a-pipe"), "At that name there is a FIFO (a named pipe), not a file. Choose a regular file.", "the kind, never the core's words");
  assert.equal(await said("/tape.bin"), composer.typeUnsupported);
  assert.equal(await said("/IMG_4410.heic"), "This picture is in the HEIC format, which this computer cannot read. Save it as PNG or JPEG and attach it again.");
  assert.equal(await said("content://x"), "This file cannot be opened here.", "English shows the app's own words");
  registerTranslations("ar", arTables);
  setLanguage("ar");
  try {
    assert.equal(await said("/gone.txt"), chatSettingsText.composer.noFileThere);
    assert.equal(await said("/a-pipe"), "يوجد بهذا الاسم FIFO (أنبوب مسمّى)، لا ملف. اختر ملفًا عاديًا.");
    assert.equal(await said("/IMG_4410.heic"), "هذه الصورة بتنسيق HEIC، وهذا الحاسوب لا يستطيع قراءته. احفظها بتنسيق PNG أو JPEG ثم أرفقها مرة أخرى.");
    assert.equal(await said("content://x"), chatSettingsText.composer.attachFailed, "never the sentence of a reply being written");
  } finally {
    setLanguage("en");
  }
  assert.equal(client.count("chat_thread_create"), 0);

  assert.equal(await store.sendMessage("What do my notes say?"), true);
  await settle();
  assert.equal(client.count("chat_thread_create"), 1);
  const sent = client.calls.find((c) => c.cmd === "chat_send").args;
  assert.deepEqual([sent.threadId, sent.attachmentIds], ["t1", ["f1"]]);
});
