// node --test: the mic button, the recording chip and the live view drawn by
// Preact in a DOM (jsdom) over a bridge that answers at once, with the
// page's frames held back while its timers run, as on a loaded machine
// where the next frame comes late: a cancelled dictation, a closed speech
// model offer, a recording removed or its error dismissed, and "Type
// instead" give the focus to the mic button, the composer's plus or its
// field on that frame only when the person has gone nowhere since.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, until } from "../test-support/bundle.mjs";
import { holdFrames } from "../test-support/held-frames.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM('<!doctype html><html lang="en"><body><input id="elsewhere" aria-label="Search"><main><textarea id="composer-message"></textarea>'
  + '<button id="composer-plus">+</button><div id="root"></div></main><div id="lines"></div></body></html>',
  { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
const MODEL = { id: "whisper-base", name: "Whisper base", sizeBytes: 147951465, installed: false, active: false, licence: "MIT", fit: "fits" };
let installed = { id: "whisper-base" };
const ANSWERS = {
  speech_status: () => ({ available: true, installed, offered: MODEL, models: [MODEL], microphone: "granted" }),
  speech_start: () => null,
  speech_input_cancel: () => null,
};
window.webkit = {
  messageHandlers: {
    tolvar: {
      postMessage: async ({ cmd }) => JSON.stringify(cmd in ANSWERS ? { ok: ANSWERS[cmd]() } : { err: `Command ${cmd} not found` }),
    },
  },
};
useWindowAsPage(window);
globalThis.PointerEvent = window.PointerEvent ?? window.MouseEvent;

const frames = holdFrames(window);
const runFrames = frames.run;

const v = await importBundled(`
  export { render, h, options } from "preact";
  export { MicButton } from "./mic-button.jsx";
  export { RecordingChip } from "./recording-chip.jsx";
  export { createRecording } from "./recording.js";
  export { LiveView } from "./live-view.jsx";
  export { dictation } from "./dictation.js";
`, here);

// Preact's effects run on a timer of their own, so only the page's frames are held.
v.options.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const root = window.document.getElementById("root");
const doc = window.document;
const q = (selector) => doc.querySelector(selector);
const focused = () => doc.activeElement;
const shown = (el) => el?.outerHTML.slice(0, 60) ?? "nothing";
const elsewhere = () => doc.getElementById("elsewhere");
const plus = () => doc.getElementById("composer-plus");
const field = () => doc.getElementById("composer-message");
const byTestId = (id) => () => q(`[data-testid=${id}]`);
const press = (el) => { el.focus(); el.click(); };
const escapeOn = (el) => el.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));

// Draws the view, brings it to the moment before the person acts, then acts.
async function listening() {
  installed = { id: "whisper-base" };
  await v.dictation().loadStatus();
  v.render(v.h(v.MicButton, { portal: doc.getElementById("lines") }), root);
  await until(byTestId("mic-button"), "the mic button");
  press(q("[data-testid=mic-button]"));
  await until(byTestId("mic-cancel"), "listening");
  q("[data-testid=mic-cancel]").focus();
}
async function offered() {
  installed = null;
  await v.dictation().loadStatus();
  v.render(v.h(v.MicButton, { portal: doc.getElementById("lines") }), root);
  await until(byTestId("mic-button"), "the mic button");
  press(q("[data-testid=mic-button]"));
  await until(byTestId("mic-offer-not-now"), "the offer");
  runFrames();
}
// A recording whose transcription answers with `answer`, or fails with it.
async function recorded(answer, failed) {
  installed = { id: "whisper-base" };
  await v.dictation().loadStatus();
  const client = { call: async () => { if (failed) throw answer; return answer; } };
  const recording = v.createRecording(client, { insert: () => {} });
  v.render(v.h(v.RecordingChip, { recording, plus: { get current() { return plus(); } } }), root);
  await recording.start("/home/me/memo.wav");
}
async function live() {
  installed = { id: "whisper-base" };
  await v.dictation().loadStatus();
  let open = true;
  const draw = () => v.render(open ? v.h(v.LiveView, { onClose: () => { open = false; draw(); }, field: { get current() { return field(); } } }) : null, root);
  draw();
  await until(byTestId("live-type"), "the live view");
  runFrames();
}

// How each begins, what the person does, what is gone once it is over, and where the focus belongs.
const MOVES = [
  ["Cancel while listening", "mic-cancel", listening, () => q("[data-testid=mic-cancel]").click(), byTestId("mic-button")],
  ["Escape while listening", "mic-cancel", listening, () => escapeOn(q("[data-testid=mic-cancel]")), byTestId("mic-button")],
  ["Not now in the speech model offer", "mic-offer", offered, () => press(q("[data-testid=mic-offer-not-now]")), byTestId("mic-button")],
  ["Escape in the speech model offer", "mic-offer", offered, () => escapeOn(q("[data-testid=mic-offer-not-now]")), byTestId("mic-button")],
  ["Remove on a transcribed recording", "recording-remove", () => recorded("hello"), () => press(q("[data-testid=recording-remove]")), plus],
  ["the dismissed error of a recording", "recording-error", () => recorded("   "), () => press(q("[data-testid=recording-error] button")), plus],
  ["Not now in a recording's model offer", "mic-offer", () => recorded({ kind: "model_missing" }, true), () => press(q("[data-testid=mic-offer-not-now]")), plus],
  ["Type instead in the live view", "live-view", live, () => press(q("[data-testid=live-type]")), field],
];

test("a dictation, a recording and the live view give the focus back on the late frame only when the person went nowhere", async () => {
  for (const [how, gone, begin, act, want] of MOVES) {
    for (const [goTo, wanted] of [[null, want], [elsewhere, elsewhere]]) {
      v.render(null, root);
      runFrames();
      doc.activeElement?.blur();
      await begin();
      act();
      // The person moves before any timer or frame the press set has come.
      goTo?.().focus();
      await until(() => !q(`[data-testid=${gone}]`), `${how}: over`);
      // A timer the press set, queued before this one, has run by its turn.
      await new Promise((resolve) => setTimeout(resolve, 0));
      runFrames();
      assert.ok(focused() === wanted(), `${how}, then ${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
    }
  }
  v.render(null, root);
});
