// node --test: talk mode on the real dictation service and the real
// interview store over one scripted app, with a scripted voice: spoken skip
// and pause, talking over the question, the minute's cap, no voice for the
// question's language, the window hidden on a phone, a refused microphone,
// nothing heard, and a spoken answer's cards settling.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage();
const { createDictation } = await import("../voice/dictation.js");
const { createInterviewStore } = await import("./interview-store.js");
const { createTalk, spokenCommand, amplitude, SPEECH_AMPLITUDE, talkItemText, talkReadiness, shownAnswers } = await import("./interview-talk.js");
const { interviewPose } = await import("../character/character-rules.js");
const { default: it } = await import("../strings/en/interview.js");
const { default: mt } = await import("../strings/en/memory.js");

const tick = async (n = 12) => { for (let i = 0; i < n; i += 1) await new Promise((r) => setImmediate(r)); };
const text = (item) => talkItemText(item, it.talk, "computer");

function rig({ voices = [], questions = { about_you: ["What should I call you?", "Where do you live?", "What do you do?"] },
  candidates = () => [], startFails = [], phone = false, monitor = false } = {}) {
  const calls = [];
  const channels = [];
  const heard = [];
  const asked = {};
  let stored = {};
  const client = {
    channel: () => { const c = { onmessage: null }; channels.push(c); return c; },
    call: async (cmd, args) => {
      calls.push(cmd);
      if (cmd === "speech_start") {
        const fail = startFails.shift();
        if (fail) throw fail;
        return null;
      }
      if (cmd === "speech_stop") return heard.shift() ?? { text: "" };
      if (cmd === "interview_progress_get") return stored;
      if (cmd === "interview_progress_set") { stored = structuredClone(args.progress); return null; }
      if (cmd === "interview_next") {
        const list = questions[args.topic] ?? [];
        const i = asked[args.topic] = (asked[args.topic] ?? -1) + 1;
        return i < list.length ? { status: "question", text: list[i] } : { status: "noQuestion" };
      }
      if (cmd === "chat_remember_text") return candidates(args);
      if (cmd === "memory_accept_candidate") return { memoryId: `mem-${args.candidateId}` };
      return null;
    },
    setTimer: () => 0,
    clearTimer: () => {},
  };
  const d = createDictation(client, { timers: { setTimeout: () => 0, clearTimeout: () => {} } });
  d.status.value = { installed: { id: "whisper-tiny" }, microphone: "granted" };
  const iv = createInterviewStore(client, { texts: () => it, memoryTexts: () => mt, uuid: () => "u" });
  const spoken = [];
  let speaking = null;
  const synth = {
    available: () => true,
    voices: async () => voices,
    speak: (words, name, rate, lang) => new Promise((resolve) => { spoken.push({ words, name, lang }); speaking = resolve; }),
    cancel: () => { synth.cancelled += 1; speaking?.("cancelled"); speaking = null; },
    cancelled: 0,
  };
  let monitorLevel = null;
  const listeners = {};
  const doc = { hidden: false, addEventListener: (k, fn) => { listeners[k] = fn; }, removeEventListener: (k) => { delete listeners[k]; } };
  const talk = createTalk({
    dictation: d, synth, interview: iv.talk, settings: () => ({}), docLanguage: () => "en",
    monitor: monitor ? async () => ({ onLevel: (fn) => { monitorLevel = fn; }, close: () => { monitorLevel = null; } }) : undefined,
    phone: () => phone, doc, noticeText: (n) => `refused: ${n.kind}`,
  });
  const level = (value, elapsedMs) => channels.at(-1).onmessage({ level: value, elapsedMs });
  // The person says something: loud, then quiet past the silence, then the
  // app writes it out.
  const say = async (words, { from = 0 } = {}) => {
    heard.push({ text: words });
    level(0.8, from + 100);
    level(0.1, from + 300);
    level(0.1, from + 1900);
    await tick();
  };
  const endSpeech = () => { speaking?.("ended"); speaking = null; };
  const hide = () => { doc.hidden = true; listeners.visibilitychange?.(); };
  return { d, iv, talk, synth, spoken, calls, say, heard, level, endSpeech, hide, monitor: (v, at) => monitorLevel?.(v, at), named: (c) => calls.filter((x) => x === c).length };
}

async function running(r) {
  await r.iv.open();
  r.talk.start();
  await tick();
}

test("spoken commands, the level scale, readiness and the clamp", () => {
  for (const [said, want] of [["Skip.", "skip"], ["  next   question ", "skip"], ["skip it!", "skip"], ["Pause, please", "pause"],
    ["stop", "pause"], ["skip the small talk", null], ["I paused once", null]]) assert.equal(spokenCommand(said), want, said);
  assert.equal(amplitude(0), 0);
  assert.equal(amplitude(1), 1);
  assert.ok(Math.abs(SPEECH_AMPLITUDE - 0.0079) < 0.0001);
  assert.ok(amplitude(0.55) > 0.04 && amplitude(0.5) < 0.04, "the barge-in threshold falls between 0.5 and 0.55");
  const d = (over) => ({ absent: { value: false }, unavailable: { value: false }, status: { value: null }, ...over });
  for (const [dict, want] of [[d({ absent: { value: true } }), "none"], [d({ status: { value: { available: false } } }), "none"],
    [d({ status: { value: { available: true, installed: null } } }), "setup"], [d({ status: { value: { installed: { id: "w" } } } }), "ready"]]) {
    assert.equal(talkReadiness(dict), want);
  }
  assert.equal(shownAnswers(["x".repeat(120), "y".repeat(120)], false).clamped, false, "240 is not over the limit");
  assert.equal(shownAnswers(["x".repeat(120), "y".repeat(121)], false).clamped, true);
  assert.equal(shownAnswers(["x".repeat(300)], true).clamped, false, "Show all");
  assert.deepEqual(["listening", "speaking", "paused", "transcribing"].map((p) => interviewPose({ status: "asking", [p]: true })),
    ["listening", "speaking", "paused", "thinking"]);
});

test("saying skip moves to the next question; saying pause stops listening", async () => {
  for (const [said, phase, question, notice, stops] of [
    ["Skip.", "listening", "Where do you live?", "Skipped.", 1],
    ["next question", "listening", "Where do you live?", "Skipped.", 1],
    ["pause please", "paused", "What should I call you?", undefined, 1],
  ]) {
    const r = rig();
    await running(r);
    assert.equal(r.talk.phase.value, "listening", said);
    await r.say(said);
    assert.equal(r.talk.phase.value, phase, said);
    assert.equal(r.iv.state.value.question, question, said);
    if (notice !== undefined) assert.equal(text(r.talk.notice.value), notice, said);
    assert.equal(r.named("chat_remember_text"), 0, `${said}: a command is not an answer`);
    assert.equal(r.named("speech_stop"), stops);
    if (phase === "paused") assert.equal(r.d.phase.value, "idle", "the microphone is closed");
    else assert.equal(r.iv.progress.value.counts.about_you, 1, "the skipped question counts");
  }
});

test("a spoken answer is read; with nothing to keep the next question comes with its word", async () => {
  const r = rig();
  await running(r);
  await r.say("Call me Dee");
  assert.equal(r.iv.state.value.question, "Where do you live?");
  assert.equal(r.talk.phase.value, "listening");
  assert.equal(text(r.talk.notice.value), "Nothing to keep from that, moving on.");
  assert.deepEqual(r.talk.answers.value, [], "the new question's answers start empty");
  await r.say("um");
  assert.equal(r.iv.unclear.value, true, "an unclear answer is not read");
  assert.equal(r.talk.phase.value, "listening", "and Tolvar listens again");
  assert.equal(r.iv.state.value.question, "Where do you live?");
});

test("talking over the question for 300 ms stops the reading and starts listening", async () => {
  for (const useMonitor of [false, true]) {
    const r = rig({ voices: [{ name: "Alex", lang: "en-US", isDefault: true }], monitor: useMonitor });
    await running(r);
    assert.equal(r.talk.phase.value, "speaking");
    assert.equal(r.spoken[0].words, "What should I call you?");
    const feed = useMonitor ? r.monitor : r.level;
    const before = r.synth.cancelled;
    feed(0.5, 0);
    feed(0.5, 400);
    assert.equal(r.synth.cancelled, before, "under the threshold it reads on");
    feed(0.7, 500);
    feed(0.7, 700);
    assert.equal(r.synth.cancelled, before, "200 ms is not yet talking over it");
    feed(0.7, 820);
    assert.equal(r.synth.cancelled, before + 1);
    await tick();
    assert.equal(r.talk.phase.value, "listening", useMonitor ? "with the monitor" : "on the microphone's levels");
  }
});

test("a minute of talk ends the listening with its notice", async () => {
  const r = rig({ candidates: ({ text: t }) => [{ candidateId: "c1", content: t }] });
  await running(r);
  r.heard.push({ text: "A very long story about my life" });
  for (let at = 0; at <= 60000; at += 5000) r.level(0.8, at);
  assert.equal(r.talk.phase.value, "listening", "the stop's answer is not back yet");
  await tick();
  assert.equal(r.named("speech_stop"), 1);
  assert.equal(r.iv.state.value.question, "Where do you live?", "the answer was read and saved");
  assert.equal(text(r.talk.notice.value), "Stopped listening after a minute.");
});

test("no voice for the question's language shows it as text and names the language", async () => {
  const r = rig({ voices: [{ name: "Alex", lang: "en-US" }], questions: { about_you: ["ماذا أناديك؟"] } });
  await running(r);
  assert.equal(r.talk.textOnly.value, true);
  assert.equal(text(r.talk.notice.value), "No built-in voice for Arabic on this computer. Questions show as text.");
  assert.equal(r.spoken.length, 0);
  assert.equal(r.talk.phase.value, "listening", "it still listens");
});

test("hiding the window pauses on a phone, not on a computer", async () => {
  for (const [phone, phase, notice] of [[true, "paused", "Paused because Tolvar went to the background."], [false, "listening", "unchanged"]]) {
    const r = rig({ phone });
    await running(r);
    const was = r.talk.notice.value;
    r.hide();
    await tick();
    assert.equal(r.talk.phase.value, phase);
    if (notice === "unchanged") assert.equal(r.talk.notice.value, was);
    else assert.equal(text(r.talk.notice.value), notice);
    r.talk.stop();
  }
});

test("a microphone that cannot open ends talk mode with its words", async () => {
  for (const [fail, want] of [[{ kind: "no_microphone" }, "Tolvar can't use the microphone. Allow it in your system settings, or type your answers."],
    [{ kind: "microphone_busy" }, "Tolvar can't use the microphone. Allow it in your system settings, or type your answers."],
    [{ kind: "permission_denied" }, "refused: permission_denied"]]) {
    const r = rig({ startFails: [fail] });
    await running(r);
    assert.equal(r.talk.phase.value, "off", fail.kind);
    assert.equal(text(r.talk.error.value), want, fail.kind);
  }
});

test("nothing heard opens a fresh microphone once, then keeps listening", async () => {
  const r = rig();
  await running(r);
  r.level(0.1, 0);
  r.level(0.1, 60000);
  await tick();
  assert.equal(text(r.talk.notice.value), "I didn't catch that. Say it again, or choose Type instead.");
  assert.equal(r.named("speech_start"), 2, "reopened once");
  r.level(0.1, 0);
  r.level(0.1, 60000);
  await tick();
  assert.equal(r.named("speech_start"), 2, "then it keeps the same microphone");
  assert.equal(r.talk.phase.value, "listening");
  await r.say("");
  assert.equal(r.talk.phase.value, "listening", "an empty write-out listens again");
  assert.equal(r.named("chat_remember_text"), 0);
});

test("a spoken answer's cards wait for the person, then the interview goes on", async () => {
  const r = rig({ candidates: ({ text: t }) => [{ candidateId: "auto", content: `${t} (kept)` }, { candidateId: "ask", content: "Lives in Porto", askFirst: true }] });
  await running(r);
  await r.say("I live in Porto");
  assert.equal(r.iv.state.value.status, "cards");
  assert.equal(r.iv.state.value.autoSaved, 1);
  assert.equal(r.talk.phase.value, "reviewing");
  assert.equal(r.iv.talk.settled(), false);
  await r.iv.acceptCard("ask");
  assert.equal(r.iv.cards.value[0].state, "saved", "the card stays, shown as saved");
  assert.equal(r.iv.talk.settled(), true);
  await r.iv.talk.advance();
  r.talk.next();
  await tick();
  assert.equal(r.iv.state.value.question, "Where do you live?");
  assert.equal(r.talk.phase.value, "listening");

  // Every card dismissed with nothing saved: nothing kept, the same question again.
  const n = rig({ candidates: () => [{ candidateId: "s", content: "Has a condition", sensitive: true }] });
  await running(n);
  await n.say("I have a condition");
  assert.equal(n.talk.phase.value, "reviewing");
  await n.iv.dismissCard("s");
  assert.deepEqual([n.iv.state.value.status, n.iv.state.value.question], ["asking", "What should I call you?"]);
  assert.equal(n.iv.talk.settled(), true);

  // "Save all" saves what needs no decision and counts what does.
  const c = rig({ candidates: () => [{ candidateId: "a", content: "Likes tea", askFirst: true },
    { candidateId: "b", content: "Lives in Lisbon", conflict: { memoryId: "m1", text: "Lives in Porto" } }] });
  await running(c);
  await c.say("I like tea and live in Lisbon");
  await c.iv.saveAll();
  assert.deepEqual(c.iv.cards.value.map((x) => x.state), ["saved", "pending"]);
  assert.equal(c.iv.talk.settled(), false, "a conflict still waits");
  assert.equal(c.iv.conflictsText(c.iv.conflictsLeft()), "1 answer needs your decision: Keep both, Replace or Not true.");
  assert.equal(c.iv.conflictsText(2), "2 answers need your decision: Keep both, Replace or Not true.");

  // Skipping with cards shown says they were not saved.
  const k = rig({ candidates: () => [{ candidateId: "s", content: "Has a condition", sensitive: true }] });
  await running(k);
  await k.say("I have a condition");
  k.talk.skip();
  await tick();
  assert.equal(text(k.talk.notice.value), "Skipped. Cards you didn't approve were not saved.");
  assert.equal(k.iv.cards.value.length, 0);
});
