// node --test: the command client's channel order, fallbacks, launch flags
// and error texts.
import test from "node:test";
import assert from "node:assert/strict";

import { Channel, createChannelStore, deliver } from "./channel.js";
import { invoke, launchFlags, optionalCommands, optional } from "./client.js";
import { errorText, settingsErrorText, conversationsErrorText, modelsErrorText, KIND_SENTENCES } from "./errors.js";

test("messages are handed over in index order and the end mark waits for the last", () => {
  const seen = [];
  const ch = new Channel((m) => seen.push(m));
  deliver(ch.id, { index: 0, message: "a" });
  deliver(ch.id, { index: 2, message: "c" });
  deliver(ch.id, { end: true, count: 3 });
  assert.deepEqual(seen, ["a"]);
  deliver(ch.id, { index: 1, message: "b" });
  assert.deepEqual(seen, ["a", "b", "c"]);
  deliver(ch.id, { index: 3, message: "late" });
  deliver(ch.id, { index: 1, message: "again" });
  assert.deepEqual(seen, ["a", "b", "c"]);
  assert.equal(ch.onmessage, null);
});

test("a channel store closed by its first message holds one folded state", () => {
  const ch = new Channel();
  const store = createChannelStore(ch, { initial: [], reduce: (s, m) => [...s, m], isEnd: (m) => m.type === "done" });
  deliver(ch.id, { index: 0, message: { type: "done" } });
  deliver(ch.id, { index: 1, message: { type: "more" } });
  assert.equal(store.count.value, 1);
  assert.equal(store.closed.value, true);
  assert.equal(store.state.value.length, 1);
});

test("channels travel as their text and replies unwrap", async () => {
  const ch = new Channel();
  let sent;
  const post = async (m) => { sent = m; return JSON.stringify({ err: { kind: "cancelled" } }); };
  await assert.rejects(invoke("chat_send", { onEvent: ch, text: "hi" }, post), { kind: "cancelled" });
  assert.equal(sent.args.onEvent, "__CHANNEL__:" + ch.id);
  assert.equal(await invoke("model_state", {}, async () => '{"ok":"ready"}'), "ready");
});

test("absent optional commands answer their fallback, other failures pass", async () => {
  const refuse = (text) => async () => { throw text; };
  assert.equal(await optionalCommands.modelSpeedLabel("m", refuse("Command model_speed_label not found")), null);
  assert.equal(await optionalCommands.modelSpeedLabel("m", refuse("Command model_speed_label not allowed by ACL")), null);
  await assert.rejects(optionalCommands.modelSpeedLabel("m", async () => { throw { kind: "engine_failure" }; }));
  assert.deepEqual(await optionalCommands.networkMetered(refuse("Command network_metered not found")),
    { metered: false, wifiAskOverBytes: 1000000000 });
  assert.equal(await optionalCommands.engineWarmEvents(null, refuse("Command engine_warm_events not found")), false);
  assert.equal(await optionalCommands.engineWarmEvents(null, async () => null), true);
  await assert.rejects(optional("x_y", {}, null, refuse("Command other not found")));
});

test("launch flags keep only true values and retry once while starting", async () => {
  launchFlags._reset();
  let calls = 0;
  const callFn = async () => {
    calls += 1;
    if (calls === 1) throw { kind: "app_locked", reason: "Tolvar is still starting" };
    return { flags: { schedules: "true", web_search: true } };
  };
  await launchFlags.read(callFn, async () => {});
  assert.equal(calls, 2);
  assert.equal(launchFlags.loaded, true);
  assert.equal(launchFlags.isOn("web_search"), true);
  assert.equal(launchFlags.isOn("schedules"), false);

  launchFlags._reset();
  calls = 0;
  await launchFlags.read(async () => { calls += 1; throw "Command launch_flags not found"; }, async () => {});
  assert.equal(calls, 1);
  assert.equal(launchFlags.isOn("web_search"), false);
});

test("error texts", () => {
  assert.equal(Object.keys(KIND_SENTENCES).length, 64);
  assert.equal(errorText({ kind: "storage_failure", detail: "disk I/O error" }), "Tolvar could not save that. Try again.");
  assert.equal(errorText({ kind: "engine_failure", detail: "no GPU" }), "no GPU");
  assert.equal(errorText({ kind: "mystery" }), "Something went wrong.");
  assert.equal(errorText({ kind: "app_locked", reason: "Tolvar is locked" }), "Tolvar is locked");
  assert.equal(errorText("Command x not found"), "Command x not found");
  assert.equal(errorText({ kind: "unsupported_model", architecture: "unknown model architecture (type  qwen3moe)" }),
    "This model couldn't start on this computer: its type (QWEN3MOE) isn't supported yet. Pick another model.");
  assert.equal(settingsErrorText({ kind: "invalid_setting", key: "app_lock", reason: "App lock is off." }), "app_lock: App lock is off.");
  assert.equal(settingsErrorText({ kind: "local_api_port_taken", port: 1337 }),
    "another app is already using port 1337. Choose another port and try again.");
  assert.equal(conversationsErrorText({ kind: "store_unavailable" }, { threadList: true }), "Your conversations cannot be read right now.");
  // A refusal the list has no sentence of its own for says what it is, not "Something went wrong".
  assert.equal(conversationsErrorText({ kind: "not_implemented", task: "the chat export" }), "That is not available yet.");
  assert.equal(conversationsErrorText({ kind: "mystery" }), "Something went wrong.");
  assert.equal(modelsErrorText({ kind: "write_blocked", reason: "Tolvar is still starting" }),
    "Tolvar cannot save changes until storage protection is verified.");
});
