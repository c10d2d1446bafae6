// node --test: speech model downloads and their records, use and removal;
// the composer's held field while dictating (partial words at the caret, a
// result put in once, the held text given back, the stop before a send);
// transcribing a recording with its offer and retry.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage();
const { signal } = await import("@preact/signals");
const { createSpeechModels, failureReason, speechListView, speechNote } = await import("./speech-models.js");
const { createDictation } = await import("./dictation.js");
const { createComposerDictation, waveHeights } = await import("./composer-dictation.js");
const { createRecording, recordingName } = await import("./recording.js");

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
const tick = () => new Promise((r) => setImmediate(r));
const noTimers = { setTimeout: () => 0, clearTimeout: () => {} };

function fakeSpeech(status) {
  let reads = 0;
  return { status: signal(status), loadStatus: async () => { reads += 1; }, reads: () => reads };
}
const MODELS = [{ id: "whisper-base", name: "Whisper base", sizeBytes: 147951465 }, { id: "whisper-tiny-q5_1", name: "Whisper tiny Q5", sizeBytes: 32152673 }];

test("a speech model download folds its events into the store and its record", async () => {
  const app = scriptedApp();
  const speech = fakeSpeech({ models: MODELS, installed: null });
  const m = createSpeechModels(app.client, speech, { update: async () => true });
  const settled = [];
  m.onSettled((id, state) => settled.push([id, state]));
  const started = m.start("whisper-base");
  assert.equal(await m.start("whisper-base"), false, "a second start of the same model is refused");
  app.answer("speech_model_download", null);
  assert.equal(await started, true);
  const events = app.channels[0];
  events.onmessage({ modelId: "whisper-base", bytesDone: 50_000_000, totalBytes: 147951465, state: "downloading" });
  assert.deepEqual([m.state.value, m.percent.value, m.records.value["whisper-base"].state, m.records.value["whisper-base"].received], ["downloading", 33, "running", 50_000_000]);
  events.onmessage({ modelId: "whisper-base", bytesDone: 147951465, totalBytes: 147951465, state: "verifying" });
  assert.equal(m.records.value["whisper-base"].state, "verifying");
  events.onmessage({ modelId: "whisper-base", bytesDone: 147951465, totalBytes: 147951465, state: "done" });
  assert.deepEqual([m.state.value, m.current.value, m.inFlight("whisper-base")], ["done", null, false]);
  assert.deepEqual(settled, [], "a finished download is told once the status has been read again");
  await tick();
  assert.deepEqual(settled, [["whisper-base", "done"]]);
  assert.equal(speech.reads(), 1, "a finished download reads the speech status again");
  events.onmessage({ modelId: "whisper-base", bytesDone: 1, totalBytes: 2, state: "downloading" });
  assert.equal(m.records.value["whisper-base"].state, "done", "events after the end change nothing");

  // A failure keeps the bytes received so far and its reason.
  const again = m.start("whisper-tiny-q5_1");
  app.answer("speech_model_download", null);
  await again;
  app.channels[1].onmessage({ modelId: "whisper-tiny-q5_1", bytesDone: 1_000_000, totalBytes: 32152673, state: "downloading" });
  app.channels[1].onmessage({ modelId: "whisper-tiny-q5_1", bytesDone: 0, totalBytes: 32152673, state: "failed", reason: "checksum" });
  const record = m.records.value["whisper-tiny-q5_1"];
  assert.deepEqual([record.state, record.received, record.error, m.reason.value], ["failed", 1_000_000, "checksum", "checksum"]);
});

test("a refused download, cancel, the list, use and removal", async () => {
  const app = scriptedApp();
  const written = [];
  const speech = fakeSpeech({ models: MODELS, installed: { id: "apple-on-device" } });
  const m = createSpeechModels(app.client, speech, { update: async (patch) => { written.push(patch); return true; } });
  assert.deepEqual([failureReason({ kind: "download_failed", reason: "already_running" }), failureReason({ kind: "permission_denied" }), failureReason("boom")],
    ["already_running", "blocked", "network"]);
  const refused = m.start("whisper-base");
  app.answer("speech_model_download", { kind: "download_failed", reason: "already_running" }, true);
  assert.equal(await refused, false);
  assert.deepEqual([m.state.value, m.reason.value, m.inFlight("whisper-base"), m.records.value["whisper-base"].state], ["failed", "already_running", false, "failed"]);

  const running = m.start("whisper-base");
  app.answer("speech_model_download", null);
  await running;
  const cancelled = m.cancel("whisper-base");
  assert.equal(m.records.value["whisper-base"].state, "cancelled");
  app.channels[1].onmessage({ modelId: "whisper-base", bytesDone: 9, totalBytes: 10, state: "downloading" });
  assert.equal(m.records.value["whisper-base"].state, "cancelled", "a cancelled download ignores its late events");
  app.answer("speech_model_delete", null);
  await cancelled;

  const listing = m.list();
  app.answer("speech_downloads_list", [{ id: "whisper-tiny-q5_1", modelId: "whisper-tiny-q5_1", name: "Whisper tiny Q5", received: 4000, total: 32152673, state: "paused" }]);
  await listing;
  assert.equal(m.records.value["whisper-tiny-q5_1"].state, "paused");

  // With a device engine in use, Use first switches the engine setting.
  const using = m.use("whisper-base");
  await tick();
  assert.deepEqual(written, [{ speechEngine: "whisper" }]);
  app.answer("speech_model_use", { kind: "model_missing" }, true);
  await using;
  assert.equal(m.useErrors.value["whisper-base"].kind, "model_missing");
  const removing = m.remove("whisper-base");
  app.answer("speech_model_delete", { kind: "engine_failed", message: "busy" }, true);
  await removing;
  assert.equal(m.removeErrors.value["whisper-base"].message, "busy");
  assert.ok(speech.reads() >= 2);
});

function fieldPort(initial = "") {
  const f = { text: initial, start: initial.length, end: initial.length, changes: [] };
  f.port = {
    text: () => f.text,
    selection: () => ({ start: f.start, end: f.end }),
    change: (text, caret) => {
      f.text = text;
      f.changes.push([text, caret]);
      if (caret !== null) f.start = f.end = caret;
    },
  };
  return f;
}

async function listening(app, d) {
  const p = d.start();
  app.answer("speech_start", null);
  await p;
  return app.channels.at(-1);
}

test("the composer shows partial words at the held caret and puts the result in once", async () => {
  const app = scriptedApp();
  const d = createDictation(app.client, { timers: noTimers });
  d.status.value = { installed: { id: "whisper-base" }, microphone: "granted" };
  const f = fieldPort("Dear Sam, see you");
  f.start = f.end = 9;
  const c = createComposerDictation(d, f.port);
  const events = await listening(app, d);
  events.onmessage({ level: 0.2, elapsedMs: 100, partialText: "thanks for" });
  assert.equal(f.text, "Dear Sam, thanks for see you");
  events.onmessage({ level: 0.2, elapsedMs: 200, partialText: "thanks for the book" });
  assert.equal(f.text, "Dear Sam, thanks for the book see you");
  const stopping = d.stop();
  app.answer("speech_stop", { text: "Thanks for the book.", capped: false });
  await stopping;
  assert.equal(f.text, "Dear Sam, Thanks for the book. see you");
  assert.equal(f.start, "Dear Sam, Thanks for the book.".length, "the caret goes after the words");
  const before = f.changes.length;
  d.result.value = { ...d.result.value }; // seen again: not put in a second time
  assert.equal(f.changes.length, before);

  // Cancelling puts back the text held before the partial words.
  f.text = "keep me";
  f.start = f.end = 7;
  const again = await listening(app, d);
  again.onmessage({ partialText: "noise" });
  assert.equal(f.text, "keep me noise");
  d.cancel();
  assert.equal(f.text, "keep me");
  assert.equal(c.held(), null);
  c.dispose();
});

test("a send stops the dictation first; typing while writing out abandons it", async () => {
  const app = scriptedApp();
  const d = createDictation(app.client, { timers: noTimers });
  d.status.value = { installed: { id: "whisper-base" }, microphone: "granted" };
  const f = fieldPort("Hi");
  const c = createComposerDictation(d, f.port);
  const events = await listening(app, d);
  events.onmessage({ partialText: "there" });
  const sending = c.beforeSend();
  app.answer("speech_stop", { text: "there friend", capped: true });
  assert.equal(await sending, "Hi there friend");
  assert.equal(d.note.value, "micAddedCapped");
  assert.equal(f.changes.filter(([t]) => t === "Hi there friend").length, 1, "the result is not put in a second time");

  // Nothing heard: the held text comes back before the send.
  f.text = "Hi";
  const e2 = await listening(app, d);
  e2.onmessage({ partialText: "mumble" });
  const s2 = c.beforeSend();
  app.answer("speech_stop", { text: "" });
  assert.equal(await s2, "Hi");

  await listening(app, d);
  d.stop();
  assert.equal(d.phase.value, "transcribing");
  c.typed();
  assert.equal(d.phase.value, "idle", "typing while writing out cancels silently");
  assert.equal(d.note.value, null);
  app.answer("speech_stop", { text: "late" });
  await tick();
  assert.equal(f.text, "Hi");
  c.dispose();
  assert.deepEqual(waveHeights(0), [4, 5, 8, 5, 9, 6, 4, 8, 5, 7, 4]);
  assert.deepEqual(waveHeights(7), [7, 14, 22, 12, 24, 17, 10, 22, 14, 19, 10]);
});

test("a recording is transcribed into the composer, or waits for a speech model", async () => {
  const app = scriptedApp();
  const put = [];
  let offerable = true;
  const r = createRecording(app.client, { insert: (text) => put.push(text), canOffer: async () => offerable });
  assert.equal(recordingName("/home/me/Audio/memo.m4a"), "memo.m4a");
  assert.equal(recordingName("C:\\rec\\a.wav"), "a.wav");

  const dialogs = [];
  assert.equal(await r.pick(async (o) => { dialogs.push(o); return ["", "file:///home/me/my%20memo.wav"]; }), true);
  assert.deepEqual(dialogs[0].filters[0].extensions, ["m4a", "mp3", "wav", "flac", "ogg"]);
  assert.deepEqual(app.calls.at(-1), ["capture_transcribe_recording_file", { path: "/home/me/my memo.wav" }]);
  assert.equal(r.current.value.state, "transcribing");
  app.answer("capture_transcribe_recording_file", " hello from the memo ");
  await tick();
  assert.deepEqual([r.current.value.state, put], ["transcribed", ["hello from the memo"]]);

  assert.equal(await r.pick(async () => { throw new Error("no dialog"); }), false);
  let phone = 0;
  assert.equal(await r.pick(async () => "content://media/1", { phoneNotice: () => { phone += 1; } }), false);
  assert.equal(phone, 1);

  // Blank, an error, a late answer after Stop.
  r.start("/a/blank.wav");
  app.answer("capture_transcribe_recording_file", "   ");
  await tick();
  assert.deepEqual([r.current.value, r.error.value], [null, { kind: "nothing_heard" }]);
  r.start("/a/long.wav");
  app.answer("capture_transcribe_recording_file", { kind: "recording_too_long", max_minutes: 30 }, true);
  await tick();
  assert.equal(r.error.value.kind, "recording_too_long");
  r.start("/a/slow.wav");
  r.stop();
  app.answer("capture_transcribe_recording_file", "too late");
  await tick();
  assert.deepEqual([r.current.value, put.length], [null, 1]);

  // No model: the offer opens; a finished download tries the same file again.
  r.start("/a/memo.ogg");
  app.answer("capture_transcribe_recording_file", { kind: "model_missing" }, true);
  await tick();
  assert.deepEqual([r.current.value.state, r.offer.value], ["needs_model", true]);
  r.modelReady();
  assert.deepEqual(app.calls.at(-1), ["capture_transcribe_recording_file", { path: "/a/memo.ogg" }]);
  assert.equal(r.offer.value, false);
  app.answer("capture_transcribe_recording_file", "now it works");
  await tick();
  assert.deepEqual(put, ["hello from the memo", "now it works"]);
  r.modelReady();
  assert.equal(app.waiting.length, 0, "no second start once the offer is no longer followed");

  // Without the speech commands there is no offer: the error stays.
  offerable = false;
  r.start("/a/memo.ogg");
  app.answer("capture_transcribe_recording_file", { kind: "model_missing" }, true);
  await tick();
  assert.deepEqual([r.current.value, r.offer.value, r.error.value.kind], [null, false, "model_missing"]);
});

test("what the speech list draws", () => {
  const base = { available: true, installed: null, models: MODELS.map((m) => ({ ...m, installed: false, licence: "MIT" })), deviceSpeechAvailable: false, activeEngine: "whisper-base" };
  const installed = { ...base, installed: { id: "whisper-base" }, models: base.models.map((m, i) => ({ ...m, installed: i === 0, active: i === 0 })) };
  const view = (status, options = {}, error = null) => {
    const v = speechListView(status, error, options);
    return v && { kind: v.kind, rows: v.rows?.map((r) => r.id), empty: v.empty, device: v.device };
  };
  const cases = [
    [null, {}, null, { kind: "loading", rows: undefined, empty: undefined, device: undefined }],
    [null, {}, "boom", { kind: "error", rows: undefined, empty: undefined, device: undefined }],
    [{ ...base, available: false }, {}, null, null],
    [{ ...installed, models: [] }, {}, null, null],
    [base, { search: "nothing like it" }, null, null],
    [base, { search: "TINY mit" }, null, { kind: "list", rows: ["whisper-tiny-q5_1"], empty: null, device: null }],
    [base, {}, null, { kind: "list", rows: ["whisper-base", "whisper-tiny-q5_1"], empty: "hint", device: null }],
    [base, { installedOnly: true }, null, { kind: "none", rows: undefined, empty: undefined, device: undefined }],
    [installed, { installedOnly: true }, null, { kind: "list", rows: ["whisper-base"], empty: null, device: null }],
    [{ ...base, deviceSpeechAvailable: true, deviceSpeechId: "android-on-device", activeEngine: "android-on-device" }, {}, null,
      { kind: "list", rows: ["whisper-base", "whisper-tiny-q5_1"], empty: null, device: { active: true } }],
    [{ ...base, deviceSpeechAvailable: true, deviceSpeechId: "apple-on-device" }, {}, null, { kind: "list", rows: ["whisper-base", "whisper-tiny-q5_1"], empty: null, device: null }],
  ];
  for (const [status, options, error, want] of cases) assert.deepEqual(view(status, options, error), want, JSON.stringify([status?.models?.length, options, error]));
  const notes = { "whisper-large-v3-turbo": "Best", "whisper-tiny-q5_1": "Fastest", other: "More" };
  assert.deepEqual(["whisper-base", "whisper-large-v3-turbo-q5_0", "whisper-tiny-q5_1", "whisper-small"].map((id) => speechNote(id, notes)), [null, "Best", "Fastest", "More"]);
});

test("a session the composer did not begin leaves its field alone", async () => {
  const app = scriptedApp();
  const d = createDictation(app.client, { timers: noTimers });
  d.status.value = { installed: { id: "whisper-base" }, microphone: "granted" };
  const f = fieldPort("draft");
  const composerButton = {};
  const c = createComposerDictation(d, f.port, composerButton);
  d.owner = { live: true };
  const events = await listening(app, d);
  events.onmessage({ partialText: "spoken to the live view" });
  assert.equal(await c.beforeSend(), "draft", "a send does not stop another's session");
  assert.equal(d.phase.value, "listening");
  c.typed();
  const stopping = d.stop();
  app.answer("speech_stop", { text: "spoken to the live view" });
  await stopping;
  assert.deepEqual([f.text, f.changes], ["draft", []]);
  // The composer's own next session that hears nothing puts nothing in.
  d.owner = composerButton;
  await listening(app, d);
  const own = d.stop();
  app.answer("speech_stop", { text: "" });
  await own;
  assert.deepEqual([f.text, f.changes], ["draft", []]);
  c.dispose();
});
