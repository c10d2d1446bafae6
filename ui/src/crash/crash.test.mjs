// node --test: the crash note's limits, its typing-to-preview lag, and what
// send makes of each reply.
import test from "node:test";
import assert from "node:assert/strict";
import { createCrashNote, cutNote, noteIsFull } from "./crash-note.js";
import { typingPause } from "../components/focus.js";

const settle = async () => { for (let i = 0; i < 5; i += 1) await new Promise((r) => setImmediate(r)); };

function rig(answers) {
  const calls = [];
  const timers = [];
  const s = createCrashNote({
    call: async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      return typeof a === "function" ? a(args) : a;
    },
    setTimer: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length - 1; },
    clearTimer: (h) => { timers[h].live = false; },
    wait: async () => {},
    copy: async () => true,
  });
  return { s, calls, timers };
}

test("a note keeps to 5000 characters and 6000 bytes", () => {
  const two = "é".repeat(6000);
  assert.equal([...cutNote(two)].length, 3000, "two-byte letters: the byte limit");
  assert.equal(noteIsFull(cutNote(two)), true);
  assert.equal([...cutNote("a".repeat(5200))].length, 5000);
  assert.equal(cutNote("😀".repeat(2000)).length, 1500 * 2, "four-byte letters are never split");
  assert.equal(noteIsFull("short"), false);
});

test("a recovery note waits for the recovery section", async () => {
  const { s } = rig({ crash_note_state: { version: "0.1.0", platform: "Linux", trigger: "recovery" }, crash_note_preview: "report" });
  await s.load();
  assert.equal(s.open.value, false);
  s.reopen();
  assert.equal(s.open.value, true);
});

test("Send right after typing previews the new note and sends that preview", async () => {
  let changedOnce = true;
  const { s, calls } = rig({
    crash_note_state: { version: "0.1.0", platform: "Linux", trigger: "stop" },
    crash_note_preview: ({ note }) => `report [${note}]`,
    crash_note_send: ({ text }) => {
      if (changedOnce) {
        changedOnce = false;
        return { sent: false, nothingLeft: false, changed: `${text} +1 line` };
      }
      return { sent: true, nothingLeft: false, changed: null };
    },
  });
  await s.load();
  await settle();
  assert.equal(s.open.value, true);
  assert.equal(s.preview.value, "report []");
  s.type("it froze <b>here</b>");
  await s.send();
  const sent = calls.filter((c) => c[0] === "crash_note_send");
  assert.deepEqual(sent[0][1], { note: "it froze <b>here</b>", text: "report [it froze <b>here</b>]" });
  assert.equal(s.open.value, true, "a changed report is shown before anything is sent");
  assert.equal(s.preview.value, "report [it froze <b>here</b>] +1 line");
  await s.send();
  assert.equal(s.open.value, false);
  assert.equal(s.state.value, null);
});

test("a refused send and a failed mail keep the note offered", async () => {
  const { s } = rig({
    crash_note_state: { version: "0.1.0", platform: "Linux", trigger: "stop" },
    crash_note_preview: "report",
    crash_note_send: { sent: false, nothingLeft: true, changed: null },
    crash_note_mail: { url: "mailto:x", opened: false, changed: null },
  });
  await s.load();
  await settle();
  await s.send();
  assert.equal(s.refused.value, true);
  await s.mail();
  assert.equal(s.mailFailed.value, true);
  assert.equal(s.open.value, true);
  await s.copy();
  assert.equal(s.copied.value, true);
});

test("the facts dialog opens and closes apart from the note", async () => {
  const waiting = { version: "0.1.0", platform: "Linux", trigger: "stop" };
  const cases = [
    ["opened", null, ["openFacts"], [true, false]],
    ["closed again", null, ["openFacts", "closeFacts"], [false, false]],
    ["closed by a reset", null, ["openFacts", "reset"], [false, false]],
    ["not opened by a waiting note", waiting, ["load"], [false, true]],
    ["a waiting note stays offered when it closes", waiting, ["load", "openFacts", "closeFacts"], [false, true]],
  ];
  for (const [name, state, steps, [facts, note]] of cases) {
    const { s } = rig({ crash_note_state: state, crash_note_preview: "report" });
    for (const step of steps) await s[step]();
    assert.deepEqual([s.facts.value, s.open.value], [facts, note], name);
  }
});

test("every fact a report carries has its words, in the listed order", async () => {
  const { REPORT_FACTS } = await import("./crash-note.js");
  const english = (await import("../strings/en/crash.js")).default;
  assert.deepEqual(REPORT_FACTS.map(([id]) => id), Object.keys(english.facts.fields));
  for (const [id, lines] of REPORT_FACTS) assert.ok(lines.length > 0 && lines.every((l) => l.endsWith(":")), id);
});

test("the note opens only once the person has stopped typing in a field", async () => {
  // A document with a text field in use: keys re-arm the quiet, leaving the field ends it.
  const listeners = new Map();
  const doc = {
    activeElement: { tagName: "INPUT", type: "text" },
    addEventListener: (type, fn) => listeners.set(type, fn),
    removeEventListener: (type) => listeners.delete(type),
  };
  const timers = [];
  const clock = { setTimer: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length - 1; }, clearTimer: (h) => { if (h !== null) timers[h].live = false; } };
  const fire = () => { for (const t of timers.filter((t) => t.live)) { t.live = false; t.fn(); } };
  const asked = [];
  const s = createCrashNote({
    call: async (cmd) => (cmd === "crash_note_state" ? { version: "0.1.0", platform: "Linux", trigger: "crash" } : "report"),
    setTimer: clock.setTimer, clearTimer: clock.clearTimer, wait: async () => {}, copy: async () => true,
    pause: () => { asked.push(1); return typingPause(1500, { doc, ...clock }); },
  });
  const loading = s.load();
  await settle();
  assert.equal(asked.length, 1);
  assert.equal(s.open.value, false, "not while a key may still come");
  listeners.get("keydown")();
  assert.equal(timers.filter((t) => t.live).length, 1, "a key starts the quiet again");
  fire();
  await loading;
  assert.equal(s.open.value, true);
  assert.equal(listeners.size, 0, "nothing is left listening");

  // No field in use: at once; a field left: at once.
  assert.equal(await Promise.race([typingPause(1500, { doc: { ...doc, activeElement: { tagName: "BUTTON" } }, ...clock }).then(() => "now"), settle().then(() => "later")]), "now");
  const left = typingPause(1500, { doc, ...clock });
  listeners.get("focusout")();
  assert.equal(await Promise.race([left.then(() => "now"), settle().then(() => "later")]), "now");
});
