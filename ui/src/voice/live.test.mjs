// node --test: the live conversation on the real dictation service over a
// scripted app, a fake voice and a fake chat: one spoken turn, the spoken
// commands, talking over the answer, no voice, a refused microphone.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage();
const { createDictation } = await import("./dictation.js");
const { createLive, voiceCommand, answerText, clampRate } = await import("./live.js");
const { mouthShape } = await import("../character/character-rules.js");

const tick = async (n = 3) => { for (let i = 0; i < n; i += 1) await new Promise((r) => setImmediate(r)); };

function rig({ voices = [{ name: "Alex", lang: "en-US", isDefault: true }], answers = [] } = {}) {
  const waiting = [];
  const channels = [];
  const calls = [];
  const client = {
    channel: () => { const c = { onmessage: null }; channels.push(c); return c; },
    call: (command, args) => {
      calls.push(command);
      if (command === "speech_input_cancel") return Promise.resolve(null);
      return new Promise((resolve, reject) => waiting.push({ command, resolve, reject }));
    },
  };
  const answer = (command, value, fail = false) => {
    const i = waiting.findIndex((w) => w.command === command);
    assert.ok(i >= 0, `no ${command} waiting (${waiting.map((w) => w.command)})`);
    const [w] = waiting.splice(i, 1);
    (fail ? w.reject : w.resolve)(value);
  };
  const d = createDictation(client, { timers: { setTimeout: () => 0, clearTimeout: () => {} } });
  d.status.value = { installed: { id: "whisper-base" }, microphone: "granted" };
  const spoken = [];
  const synth = {
    available: () => true,
    voices: async () => voices,
    speak: async (text, name, rate) => { spoken.push([text, name, rate]); return "ended"; },
    cancel: () => { synth.cancelled += 1; },
    cancelled: 0,
  };
  const asked = [];
  const bridge = {
    ask: async (text, onPartial) => {
      asked.push(text);
      const script = answers.shift() ?? { parts: [], final: "Fine.", error: null };
      for (const p of script.parts) onPartial(p);
      return { text: script.final, error: script.error ?? null };
    },
    stopReply: () => {},
    newChat: () => { bridge.chats += 1; },
    chats: 0,
    markLive: () => { bridge.marks += 1; },
    marks: 0,
    uiLanguage: () => "en",
  };
  const turns = [];
  let monitorLevel = null;
  const live = createLive({
    dictation: d, synth, bridge, settings: () => ({ voiceRate: 1 }), noticeText: (n) => `notice ${n.kind}`,
    monitor: async () => ({ onLevel: (fn) => { monitorLevel = fn; }, close: () => { monitorLevel = null; } }),
    tone: () => {}, turnDone: (t) => turns.push(t), timers: { setTimeout: () => 0, clearTimeout: () => {} }, now: () => 1000,
  });
  // The person says something: loud, then quiet for the silence.
  const say = async (words) => {
    answer("speech_start", null);
    await tick();
    const events = channels.at(-1);
    events.onmessage({ level: 0.8, elapsedMs: 100, partialText: words });
    events.onmessage({ level: 0.1, elapsedMs: 200 });
    events.onmessage({ level: 0.1, elapsedMs: 1100 });
    await tick();
    answer("speech_stop", { text: words, sttMs: 300, sttEngine: "whisper-base", detectedLanguage: "en" });
    await tick(6);
  };
  return { d, live, synth, bridge, spoken, asked, turns, say, answer, waiting, calls, monitor: (level, at) => monitorLevel?.(level, at) };
}

test("small rules: commands, labels, the mouth, the rate", () => {
  for (const [said, want] of [["Stop.", "stop"], ["  A bit SLOWER! ", "slower"], ["say it again", "repeat"], ["start over", "new-chat"], ["stop the car", null]]) {
    assert.equal(voiceCommand(said), want, said);
  }
  assert.equal(answerText("Assistant:", false), null);
  assert.equal(answerText("Assistant: Hello there", false), "Hello there");
  assert.equal(answerText("tolvar: you: Sure", true), "Sure");
  assert.equal(answerText("You too!", false, true), "You too!");
  assert.deepEqual([0, 0.12, 0.2, 0.4, 0.7, 0.9].map((l) => mouthShape("speaking", l)), [0, 0, 1, 2, 3, 4]);
  assert.deepEqual([0.1, 3, undefined, 1.25].map(clampRate), [0.5, 2, 1, 1.25]);
});

test("one turn: heard, asked, shown without the role label, spoken by sentence", async () => {
  const r = rig({ answers: [{ parts: ["Assistant:", "Assistant: It is noon", "Assistant: It is noon. Anything"], final: "Assistant: It is noon. Anything else?" }] });
  r.live.start();
  await tick();
  assert.equal(r.live.phase.value, "starting");
  assert.ok(r.calls.includes("speech_start"));
  await r.say("what time is it");
  assert.deepEqual(r.asked, ["what time is it"]);
  assert.deepEqual(r.live.transcript.value, [{ role: "you", text: "what time is it" }, { role: "tolvar", text: "It is noon. Anything else?" }]);
  assert.deepEqual(r.spoken.map((s) => s[0]), ["It is noon.", "Anything else?"]);
  assert.equal(r.turns.length, 1, "the timings are reported once, with the first sentence");
  assert.equal(r.turns[0].engine, "whisper-base");
  assert.equal(r.bridge.marks, 1);
  assert.ok(r.waiting.some((w) => w.command === "speech_start"), "then it listens again");
  r.live.end();
  assert.equal(r.live.phase.value, "off");
});

test("spoken commands steer the rate and start a new chat", async () => {
  const r = rig();
  r.live.start();
  await tick();
  r.live.rate.value = 0.5;
  await r.say("a bit slower");
  assert.equal(r.live.rate.value, 0.5);
  r.live.rate.value = 1.75;
  await r.say("faster");
  assert.equal(r.live.rate.value, 2);
  await r.say("new chat");
  assert.equal(r.bridge.chats, 1);
  assert.deepEqual(r.asked, [], "commands are not sent as messages");
  r.live.end();
});

test("talking over the answer for 300 ms stops it and listens again", async () => {
  let release;
  const r = rig();
  r.bridge.ask = (text, onPartial) => new Promise((resolve) => { onPartial("A long answer"); release = resolve; });
  r.live.start();
  await tick();
  await r.say("tell me a story");
  assert.equal(r.live.phase.value, "thinking");
  const before = r.synth.cancelled;
  r.monitor(0.7, 0);
  r.monitor(0.7, 200);
  assert.equal(r.synth.cancelled, before, "200 ms is not yet an interruption");
  r.monitor(0.7, 320);
  assert.ok(r.synth.cancelled > before);
  await tick();
  r.answer("speech_start", null);
  await tick();
  assert.equal(r.live.phase.value, "listening");
  release({ text: "A long answer that came too late.", error: null });
  await tick();
  assert.equal(r.spoken.length, 0, "the late answer of the stopped turn is not spoken");
  r.live.end();
});

test("no voice shows replies as text; a refused microphone pauses", async () => {
  const r = rig({ voices: [], answers: [{ parts: [], final: "Hello.", error: null }, { parts: [], final: "", error: "the model stopped" }] });
  r.live.start();
  await tick();
  assert.deepEqual([r.live.textOnly.value, r.live.notice.value], [true, { key: "no_voice", arg: "en" }]);
  await r.say("hi");
  assert.equal(r.spoken.length, 0);
  assert.equal(r.live.transcript.value[1].text, "Hello.");
  await r.say("and again");
  assert.deepEqual(r.live.error.value, { key: "answer_failed", arg: "the model stopped" });
  assert.equal(r.live.transcript.value.length, 3, "an empty answer line is taken away");
  r.live.end();

  const m = rig();
  m.live.start();
  await tick();
  m.answer("speech_start", { kind: "permission_denied" }, true);
  await tick();
  assert.deepEqual([m.live.phase.value, m.live.error.value], ["paused", { key: "refusal", arg: "notice permission_denied" }]);
  m.live.end();
});
