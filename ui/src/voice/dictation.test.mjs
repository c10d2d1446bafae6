// node --test: the dictation rules (error sentences, sizes, the clock,
// inserting at the caret, the partial transcript) and the dictation service
// against a scripted app: phases, events, generations, notes and notices.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage();
const { sizeText, elapsedText, speechErrorText, insertAtCaret, stablePrefix, partialPass, emptyPartial, openPartial, downloadFailureText } = await import("./speech-text.js");
const { createDictation } = await import("./dictation.js");
const t = (await import("../strings/en/voice.js")).default;

test("sizes and the elapsed clock", () => {
  for (const [bytes, want] of [[0, "0 MB"], [-5, "0 MB"], [147951465, "148 MB"], [999_999_999, "1000 MB"], [1_000_000_000, "1.0 GB"], [1_500_000_000, "1.5 GB"]]) {
    assert.equal(sizeText(bytes), want, String(bytes));
  }
  for (const [ms, want] of [[0, "0:00"], [9_999, "0:09"], [61_000, "1:01"], [104_999, "1:44"], [105_000, "1:45 of 2:00"], [120_000, "2:00 of 2:00"]]) {
    assert.equal(elapsedText(ms, t), want, String(ms));
  }
});

test("speech errors become one sentence each", () => {
  const cases = [
    [{ kind: "no_microphone" }, "No microphone was found. Connect one and try again."],
    [{ kind: "permission_denied" }, "Tolvar can't use the microphone. To allow it, open your system settings and turn on the microphone for Tolvar. Settings › Privacy & security › Microphone"],
    [{ kind: "not_enough_memory", needed_bytes: 900_000_000, available_bytes: 400_000_000 }, "There isn't enough free memory to turn speech into text while the chat model is loaded. It needs about 500 MB more."],
    [{ kind: "engine_failed", message: "The microphone could not start. Check your audio input and try again." }, "The microphone could not start. Check your audio input and try again."],
    [{ kind: "engine_failed", message: "decoder gave up" }, "Your words could not be written out. decoder gave up Try again."],
    ["plain text failure", "Your words could not be written out. plain text failure Try again."],
    [null, "Your words could not be written out. Something went wrong. Try again."],
    [{ kind: "recording_too_long", max_minutes: 30 }, "That recording is longer than 30 minutes. Send a shorter one."],
    [{ kind: "recording_too_many_chunks", max_chunks: 1024 }, "That recording's file holds more than 1024 chunks before its sound, more than a recording has. Save it again as WAV and send it."],
    [{ kind: "download_failed", reason: "checksum" }, "The downloaded file did not match its published checksum, so it was removed. Try again to download it afresh."],
    [{ kind: "download_failed", reason: "not_a_file", found: "socket" }, "At that name there is a socket, not a file. Remove it from Tolvar's models folder, then download again."],
    [{ kind: "unavailable" }, "Speaking isn't available on this computer yet."],
  ];
  for (const [error, want] of cases) assert.equal(speechErrorText(error, t), want, JSON.stringify(error));
  assert.match(speechErrorText({ kind: "permission_denied" }, t, { mac: true }), /System Settings › Privacy & Security › Microphone$/);
  assert.equal(downloadFailureText("disk_full", 1_500_000_000), "There is not enough free space for this download: it needs 1.5 GB. Free some space and try again.");
  assert.equal(downloadFailureText("something_new", 0), "The download stopped. Try again.");
});

test("inserting at the caret joins with single spaces", () => {
  const cases = [
    // text, inserted, start, end → text, caret
    ["", "hello", 0, 0, "hello", 5],
    ["Dear Sam,", "thanks", 9, 9, "Dear Sam, thanks", 16],
    ["Dear Sam, ", "thanks", 10, 10, "Dear Sam, thanks", 16],
    ["abcdef", "XY", 3, 3, "abc XY def", 7],
    ["one two", "three", 4, 4, "one three two", 10],
    ["keep this", "that", 5, 9, "keep that", 9],
    ["short", "x", 99, -4, "short x", 7],
    ["a\nb", "mid", 2, 2, "a\nmid b", 6],
  ];
  for (const [text, ins, start, end, want, caret] of cases) {
    assert.deepEqual(insertAtCaret(text, ins, start, end), { text: want, caret }, JSON.stringify([text, start, end]));
  }
});

test("the partial transcript commits only what two passes agree on", () => {
  const table = [
    ["hello there world", "hello there wor", "hello there"],
    ["I like cars", "I like cats", "I like"],
    ["same words", "same words", "same words"],
    ["same words", "same words more", "same words"],
    // One word still being heard commits its agreed letters; with a space
    // anywhere in the pass, only whole words count.
    ["hello", "help", "hel"],
    ["hello you", "help", ""],
    ["hello", "hello there", "hello"],
    ["hell", "hello", ""],
    ["one two", "", ""],
  ];
  for (const [next, old, want] of table) assert.equal(stablePrefix(next, old), want, `${next} | ${old}`);

  let p = openPartial(emptyPartial());
  p = partialPass(p, "  the quick brown fo", false);
  assert.deepEqual([p.committed, p.pending], ["", "the quick brown fo"]);
  p = partialPass(p, "the quick brown fox jumps", false);
  assert.deepEqual([p.committed, p.pending], ["the quick brown", " fox jumps"]);
  // A later pass that disagrees with what was committed keeps it.
  p = partialPass(p, "a quick", false);
  assert.deepEqual([p.committed, p.pending], ["the quick brown", ""]);
  const before = p.revision;
  p = partialPass(p, "the quick brown fox jumps over ", true);
  assert.deepEqual([p.committed, p.pending, p.settled], ["the quick brown fox jumps over", "", true]);
  assert.equal(p.revision, before + 1);
  const still = partialPass(p, "the quick brown fox jumps over", true);
  assert.equal(still.revision, p.revision, "an unchanged pass is no visible change");
});

// A scripted app: each call is answered by the test.
function scriptedApp() {
  const calls = [];
  const waiting = [];
  const channels = [];
  const client = {
    channel: () => {
      const c = { onmessage: null };
      channels.push(c);
      return c;
    },
    call: (command, args) => {
      calls.push([command, args]);
      return new Promise((resolve, reject) => waiting.push({ command, resolve, reject }));
    },
  };
  const answer = (command, value, fail = false) => {
    const i = waiting.findIndex((w) => w.command === command);
    assert.ok(i >= 0, `no ${command} waiting`);
    const [w] = waiting.splice(i, 1);
    if (fail) w.reject(value);
    else w.resolve(value);
  };
  return { client, calls, channels, answer, waiting };
}

function fakeTimers() {
  const due = new Map();
  let next = 1;
  return {
    setTimeout: (fn, ms) => { due.set(next, { fn, ms }); return next++; },
    clearTimeout: (id) => due.delete(id),
    runAll: () => { for (const [id, { fn }] of [...due]) { due.delete(id); fn(); } },
    pending: () => [...due.values()].map((d) => d.ms),
  };
}

const tick = () => new Promise((r) => setImmediate(r));
const STATUS = { available: true, installed: { id: "whisper-base" }, models: [], microphone: "granted", activeEngine: "whisper-base" };

test("a dictation listens, takes events, and stops with the text", async () => {
  const app = scriptedApp();
  const timers = fakeTimers();
  const voices = [];
  const d = createDictation(app.client, { timers, perf: { recordVoice: (...a) => voices.push(a) } });
  d.status.value = STATUS;
  const started = d.start();
  assert.equal(d.phase.value, "listening");
  app.answer("speech_start", null);
  assert.equal(await started, true);
  const events = app.channels[0];
  events.onmessage({ level: 1.7, elapsedMs: 300, capped: false, ended: false, partialText: "  hello wor ", partialFinal: false });
  events.onmessage({ level: -2, elapsedMs: 400, capped: true, ended: false, partialText: "hello world", partialFinal: false });
  events.onmessage({ level: 0.4, elapsedMs: 500, capped: false, ended: true });
  assert.deepEqual([d.level.value, d.elapsedMs.value, d.capped.value, d.ended.value], [0.4, 500, true, true], "capped never clears");
  assert.equal(d.partialText.value, "hello world");
  assert.equal(d.partial.value.committed, "hello");

  const stopped = d.stop();
  assert.equal(d.phase.value, "transcribing");
  assert.equal(d.note.value, "micWriting");
  assert.equal(d.stop(), d.stop(), "a second stop answers the same pending result");
  events.onmessage({ level: 0.9, elapsedMs: 600 });
  assert.equal(d.level.value, 0, "events after the stop change nothing");
  app.answer("speech_stop", { text: " Hello world. ", capped: true, sttMs: 812, sttEngine: "whisper-base" });
  assert.equal(await stopped, "Hello world.");
  assert.deepEqual([d.phase.value, d.note.value, d.capped.value], ["idle", null, true]);
  assert.deepEqual(d.result.value, { seq: 1, text: "Hello world." });
  assert.deepEqual(voices, [["whisper-base", 812, null, null]]);
});

test("stop without words, without a recording, and failures", async () => {
  const app = scriptedApp();
  const timers = fakeTimers();
  const d = createDictation(app.client, { timers, perf: { recordVoice: () => assert.fail("nothing to record") } });
  d.status.value = STATUS;
  const listen = async () => {
    const p = d.start();
    app.answer("speech_start", null);
    await p;
  };
  await listen();
  let stopped = d.stop();
  app.answer("speech_stop", { text: "   ", capped: false });
  assert.equal(await stopped, null);
  assert.equal(d.note.value, "micErrNothingHeard");
  assert.equal(d.result.value, null);
  timers.runAll();
  assert.equal(d.note.value, null, "the nothing-heard note goes after 4 s");

  await listen();
  stopped = d.stop();
  app.answer("speech_stop", { kind: "not_listening" }, true);
  assert.equal(await stopped, null);
  assert.deepEqual([d.phase.value, d.note.value, d.notice.value], ["idle", "micThrownAway", null]);

  await listen();
  stopped = d.stop();
  app.answer("speech_stop", { kind: "nothing_heard" }, true);
  await stopped;
  assert.equal(d.notice.value.kind, "nothing_heard");
  timers.runAll();
  assert.equal(d.notice.value, null, "a nothing-heard notice clears itself");

  // A start that fails resets everything and keeps the notice; already
  // listening counts as listening.
  let p = d.start();
  app.answer("speech_start", { kind: "microphone_busy" }, true);
  assert.equal(await p, false);
  assert.deepEqual([d.phase.value, d.notice.value.kind, d.partial.value.open], ["idle", "microphone_busy", false]);
  p = d.start();
  app.answer("speech_start", { kind: "already_listening" }, true);
  assert.equal(await p, true);
  assert.equal(d.phase.value, "listening");
  assert.equal(d.notice.value, null);
});

test("cancel drops late answers; a start waits for a running cancel", async () => {
  const app = scriptedApp();
  const timers = fakeTimers();
  const d = createDictation(app.client, { timers });
  d.status.value = { ...STATUS, microphone: "not_asked" };
  let p = d.start();
  assert.deepEqual([d.phase.value, d.note.value], ["awaiting_permission", "micReason"]);
  d.cancel();
  assert.deepEqual([d.phase.value, d.note.value], ["idle", "micThrownAway"]);
  app.answer("speech_start", null);
  assert.equal(await p, false);
  await tick();
  assert.ok(app.calls.filter(([c]) => c === "speech_input_cancel").length >= 2, "a start answered after the cancel is cancelled too");
  while (app.waiting.some((w) => w.command === "speech_input_cancel")) app.answer("speech_input_cancel", null);
  await tick();

  // A press while writing out cancels: the pending stop settles with null
  // and the late text is never a result.
  d.status.value = STATUS;
  p = d.start();
  app.answer("speech_start", null);
  await p;
  const stopped = d.stop();
  d.cancel();
  assert.equal(await stopped, null);
  app.answer("speech_stop", { text: "too late" });
  await tick();
  assert.equal(d.result.value, null);
  assert.equal(d.phase.value, "idle");

  // A new start while that cancel is still running waits for it.
  p = d.start();
  await tick();
  assert.equal(app.waiting.filter((w) => w.command === "speech_start").length, 0);
  app.answer("speech_input_cancel", null);
  await tick();
  app.answer("speech_start", null);
  assert.equal(await p, true);
  assert.equal(d.status.value.microphone, "granted");

  // Cancelled while its start is still on its way, then started again at
  // once: the new start goes out only after the old one answered and the
  // cancel that follows it finished, so that cancel cannot end the new session.
  d.cancel(true);
  while (app.waiting.some((w) => w.command === "speech_input_cancel")) app.answer("speech_input_cancel", null);
  await tick();
  const before = app.calls.length;
  p = d.start();
  d.cancel(true);
  const again = d.start();
  await tick();
  app.answer("speech_input_cancel", null);
  await tick();
  assert.deepEqual(app.calls.slice(before).map(([c]) => c), ["speech_start", "speech_input_cancel"], "nothing more before the first start answers");
  app.answer("speech_start", null);
  assert.equal(await p, false);
  await tick();
  assert.deepEqual(app.calls.slice(before).map(([c]) => c), ["speech_start", "speech_input_cancel", "speech_input_cancel"]);
  app.answer("speech_input_cancel", null);
  await tick();
  await tick();
  assert.deepEqual(app.calls.slice(before).map(([c]) => c), ["speech_start", "speech_input_cancel", "speech_input_cancel", "speech_start"]);
  app.answer("speech_start", null);
  assert.equal(await again, true);
  assert.equal(d.phase.value, "listening");
});

test("the status: absent commands hide speech, errors and permission marks", async () => {
  const app = scriptedApp();
  const d = createDictation(app.client, { timers: fakeTimers() });
  let loading = d.loadStatus();
  app.answer("speech_status", "Command speech_status not found", true);
  await loading;
  assert.deepEqual([d.absent.value, d.status.value, d.statusError.value], [true, null, null]);
  loading = d.loadStatus();
  app.answer("speech_status", { kind: "unavailable" }, true);
  await loading;
  assert.deepEqual([d.statusError.value, d.unavailable.value], ["Something went wrong.", true]);
  loading = d.loadStatus();
  app.answer("speech_status", STATUS);
  await loading;
  assert.deepEqual([d.absent.value, d.statusError.value, d.unavailable.value, d.hasEngine()], [false, null, false, true]);
  d.setNotice({ kind: "permission_denied" });
  assert.equal(d.status.value.microphone, "refused");
  // The notices of a moment go on a language change; a model notice stays.
  d.tidy();
  assert.equal(d.notice.value.kind, "permission_denied");
  d.setNotice({ kind: "microphone_busy" });
  d.tidy();
  assert.equal(d.notice.value, null);
});

test("a stop while the start is on its way waits for it", async () => {
  const app = scriptedApp();
  const d = createDictation(app.client, { timers: fakeTimers() });
  d.status.value = STATUS;
  const started = d.start();
  const stopped = d.stop();
  await tick();
  assert.deepEqual(app.calls.map(([c]) => c), ["speech_start"], "no stop before the start answered");
  app.answer("speech_start", null);
  await started;
  await tick();
  app.answer("speech_stop", { text: "quick words" });
  assert.equal(await stopped, "quick words");

  // A start that fails leaves nothing to stop.
  const failing = d.start();
  const none = d.stop();
  app.answer("speech_start", { kind: "no_microphone" }, true);
  await failing;
  assert.equal(await none, null);
  assert.ok(!app.waiting.some((w) => w.command === "speech_stop"));
});
