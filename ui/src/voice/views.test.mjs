// node --test: the voice views drawn by Preact in a DOM (jsdom) over a fake
// app bridge: the mic button with no model opens the download offer, the
// finished download starts listening, listening shows its status lines and
// a stop puts the text in; read aloud marks an answer whose language has no
// voice.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, settle, until } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html lang=\"en\"><body><main><div id=\"root\"></div></main><div id=\"lines\"></div></body></html>", { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;

// The app's side: commands answered from a table, channels fed by the test.
const calls = [];
let answers = {};
window.webkit = {
  messageHandlers: {
    tolvar: {
      postMessage: async ({ cmd, args }) => {
        calls.push([cmd, args]);
        const answer = answers[cmd];
        if (answer === undefined) return JSON.stringify({ err: `Command ${cmd} not found` });
        const value = typeof answer === "function" ? await answer(args) : answer;
        return JSON.stringify(value && value.fail ? { err: value.fail } : { ok: value ?? null });
      },
    },
  },
};
const spoken = [];
window.speechSynthesis = {
  getVoices: () => [{ name: "Alex", lang: "en-US", default: true, localService: true }],
  addEventListener: () => {},
  removeEventListener: () => {},
  speak: (u) => { spoken.push(u); setTimeout(() => u.onend?.(), 0); },
  cancel: () => {},
};
window.SpeechSynthesisUtterance = class { constructor(text) { this.text = text; } };
useWindowAsPage(window);
globalThis.PointerEvent = window.PointerEvent ?? window.MouseEvent;

// The views, bundled as the page bundles them.
const v = await importBundled(`
      export { render, h } from "preact";
      export { MicButton } from "./mic-button.jsx";
      export { ReadAloudButton, NoVoiceNote } from "./read-aloud-button.jsx";
      export { dictation } from "./dictation.js";
      export { readAloud } from "./voice-app.js";
      export { deliver } from "../ipc/channel.js";
      export { LiveView } from "./live-view.jsx";
      export { liveConversation } from "./live-app.js";
      export { VoiceSection } from "../settings/voice-section.jsx";
      export { SpeechList } from "./speech-list.jsx";
      export { settingsStore } from "../state/settings.js";`, here);

const $ = (id) => window.document.querySelector(`[data-testid="${id}"]`);
const click = (el) => el.dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
const channelOf = (args) => Number(String(args.onEvent).split(":")[1]);

const MODEL = { id: "whisper-base", name: "Whisper base", sizeBytes: 147951465, installed: false, active: false, licence: "MIT", fit: "fits" };

test("without a model the mic opens the offer; the download's end starts listening; a stop puts the text in", async () => {
  let installed = null;
  answers = {
    speech_status: () => ({ available: true, installed, offered: MODEL, models: [MODEL], microphone: "granted", deviceSpeechAvailable: false, activeEngine: "whisper-base" }),
    speech_model_download: null,
    speech_start: null,
    speech_stop: { text: "hello there", capped: false, sttMs: 420, sttEngine: "whisper-base" },
    speech_input_cancel: null,
  };
  const texts = [];
  v.render(v.h(v.MicButton, { onText: (t) => texts.push(t), portal: window.document.getElementById("lines") }), window.document.getElementById("root"));
  await until(() => $("mic-button"), "the mic button");
  assert.equal($("mic-button").getAttribute("aria-label"), "Speak instead of typing");

  click($("mic-button"));
  await until(() => $("mic-offer"), "the offer");
  await until(() => window.document.querySelector("main").hasAttribute("inert"), "the window held inert");
  assert.equal($("mic-offer").closest("[inert]"), null, "the offer is not inside the window it makes inert");
  assert.equal($("mic-offer-lead").textContent, "To turn your voice into text, Tolvar needs a speech model on this computer. It is a one-time download of 148 MB.");
  assert.ok(!calls.some(([c]) => c === "speech_start"), "no listening without a model");
  click($("mic-offer-download"));
  await until(() => calls.some(([c]) => c === "speech_model_download"), "the download");
  const [, args] = calls.find(([c]) => c === "speech_model_download");
  assert.equal(args.modelId, "whisper-base");
  const id = channelOf(args);
  v.deliver(id, { index: 0, message: { modelId: "whisper-base", bytesDone: 74_000_000, totalBytes: 147951465, state: "downloading" } });
  await until(() => $("mic-offer-progress"), "the progress");
  assert.match($("mic-offer").textContent, /50 percent/);
  installed = { id: "whisper-base" };
  v.deliver(id, { index: 1, message: { modelId: "whisper-base", bytesDone: 147951465, totalBytes: 147951465, state: "done" } });
  await until(() => !$("mic-offer") && calls.some(([c]) => c === "speech_start"), "listening after the download");

  await until(() => $("mic-button").getAttribute("data-phase") === "listening", "the listening phase");
  const start = calls.find(([c]) => c === "speech_start")[1];
  v.deliver(channelOf(start), { index: 0, message: { level: 0.5, elapsedMs: 65000, capped: false, ended: false } });
  await until(() => $("mic-level"), "the level");
  assert.equal($("mic-listening").textContent, "Listening… Press again to stop. Esc to cancel.");
  assert.equal($("mic-time").textContent, "1:05");
  assert.equal($("mic-button").getAttribute("aria-label"), "Stop and add text");

  click($("mic-button"));
  await until(() => texts.length === 1, "the text");
  assert.deepEqual(texts, ["hello there"]);
  await until(() => /Added\. Check the text, then send\./.test(window.document.getElementById("lines").textContent), "the added note");
  v.render(null, window.document.getElementById("root"));
});

test("a stop with nothing heard, and Escape throwing a recording away", async () => {
  answers.speech_status = { available: true, installed: { id: "whisper-base" }, offered: MODEL, models: [MODEL], microphone: "granted" };
  answers.speech_stop = { fail: { kind: "nothing_heard" } };
  await v.dictation().loadStatus();
  const box = window.document.createElement("div");
  window.document.body.appendChild(box);
  v.render(v.h(v.MicButton, { portal: window.document.getElementById("lines") }), box);
  await until(() => $("mic-button"), "the mic button");
  click($("mic-button"));
  await until(() => $("mic-button").getAttribute("data-phase") === "listening", "listening");
  click($("mic-button"));
  await until(() => $("mic-nothing-heard"), "the nothing-heard notice");
  assert.equal($("mic-nothing-heard").textContent.startsWith("Didn't catch that. Try again a little closer to the microphone."), true);
  click($("mic-button"));
  await until(() => $("mic-button").getAttribute("data-phase") === "listening", "listening again");
  window.document.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  await until(() => $("mic-button").getAttribute("data-phase") === "idle", "cancelled");
  assert.match(window.document.getElementById("lines").textContent, /Recording thrown away\./);
  v.render(null, box);
});

test("holding the button speaks until release, even a release before listening began", async () => {
  answers.speech_status = { available: true, installed: { id: "whisper-base" }, offered: MODEL, models: [MODEL], microphone: "granted" };
  answers.speech_stop = { text: "held words", capped: false };
  await v.dictation().loadStatus();
  const box = window.document.createElement("div");
  window.document.body.appendChild(box);
  const texts = [];
  v.render(v.h(v.MicButton, { onText: (t) => texts.push(t), portal: window.document.getElementById("lines") }), box);
  await until(() => $("mic-button"), "the mic button");
  const pointer = (type) => $("mic-button").dispatchEvent(new window.MouseEvent(type, { bubbles: true, button: 0 }));
  // A quick start: held 600 ms, released, the words go in.
  answers.speech_start = null;
  pointer("pointerdown");
  await settle(600);
  assert.match(window.document.getElementById("lines").textContent, /Listening… Let go to stop\./);
  pointer("pointerup");
  click($("mic-button"));
  await until(() => texts.length === 1, "the held words");
  // A slow start: released after 600 ms while still starting, it stops once listening begins.
  let started;
  answers.speech_start = () => new Promise((resolve) => { started = resolve; });
  const stops = calls.filter(([c]) => c === "speech_stop").length;
  pointer("pointerdown");
  await settle(600);
  pointer("pointerup");
  click($("mic-button"));
  assert.equal(calls.filter(([c]) => c === "speech_stop").length, stops, "nothing to stop yet");
  started(null);
  await until(() => texts.length === 2, "stopped as soon as it started");
  v.render(null, box);
});

test("read aloud marks an answer in a language without a voice", async () => {
  const root = window.document.getElementById("root");
  const answer = (id, text) => v.h("div", null, v.h(v.ReadAloudButton, { id, markdown: text }), v.h(v.NoVoiceNote, { id }));
  v.render(v.h("div", null, answer("m-ar", "مرحبا بكم في هذا اليوم الجميل")), root);
  await until(() => $("read-aloud"), "the read-aloud button");
  click($("read-aloud"));
  await until(() => $("read-aloud-no-voice"), "the no-voice note");
  assert.equal($("read-aloud-no-voice").querySelector("span").textContent,
    "No voice for Arabic is installed on this computer. Tolvar shows Arabic as text until you add one.");
  assert.equal($("read-aloud-add-voices").getAttribute("href"), "#/settings/voice");
  assert.equal(spoken.length, 0);

  v.render(v.h("div", null, answer("m-en", "Hello there. This is fine.")), root);
  await until(() => $("read-aloud"), "the button");
  click($("read-aloud"));
  await until(() => spoken.length === 2, "both sentences spoken");
  assert.deepEqual(spoken.map((u) => [u.text, u.voice.name]), [["Hello there.", "Alex"], ["This is fine.", "Alex"]]);
  v.render(null, root);
});

test("the live view listens, shows its state and closes on Escape", async () => {
  answers.speech_status = { available: true, installed: { id: "whisper-base" }, offered: MODEL, models: [MODEL], microphone: "granted" };
  answers.speech_start = null;
  answers.speech_input_cancel = null;
  await v.dictation().loadStatus();
  const box = window.document.createElement("div");
  window.document.querySelector("main").appendChild(box);
  let closed = 0;
  v.render(v.h(v.LiveView, { onClose: () => { closed += 1; } }), box);
  await until(() => $("live-view"), "the live view");
  await until(() => window.document.querySelector("main").hasAttribute("inert"), "the window held inert");
  assert.equal($("live-view").closest("[inert]"), null);
  assert.equal(window.document.activeElement, $("live-view"), "opening focuses the dialog, so Escape reaches it");
  await until(() => $("live-state")?.textContent === "Listening…", "listening");
  assert.equal($("live-view").getAttribute("role"), "dialog");
  assert.equal($("live-view").getAttribute("aria-label"), "Live conversation");
  assert.match($("live-voice-captions").textContent, /Start talking whenever you are ready\./);
  const start = calls.filter(([c]) => c === "speech_start").at(-1)[1];
  v.deliver(channelOf(start), { index: 0, message: { level: 0.6, elapsedMs: 100, partialText: "hello the" } });
  await until(() => $("live-said-now"), "the words heard so far");
  assert.equal($("live-dictation-pending").textContent, "hello the");
  click($("live-mute"));
  await until(() => $("lv-muted-badge") && $("live-state").textContent === "Muted. Click Unmute to talk.", "muted");
  $("live-view").dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  await until(() => closed === 1, "closed by Escape");
  assert.equal(v.liveConversation().phase.value, "off");
  v.render(null, box);
});

test("the voice section on a computer without system speech, and its sample", async () => {
  answers.speech_status = { available: true, installed: { id: "whisper-base" }, offered: MODEL, models: [{ ...MODEL, installed: true, active: true }], microphone: "granted", deviceSpeechAvailable: false };
  answers.settings_get = { speechEngine: "auto", voiceRate: 1.3, voiceByLang: {}, language: "en" };
  answers.models_installed = [];
  await v.settingsStore().load();
  const box = window.document.createElement("div");
  window.document.body.appendChild(box);
  v.render(v.h(v.VoiceSection, {}), box);
  await until(() => $("voice-speech-model-whisper"), "the recogniser choice");
  assert.equal(window.document.getElementById("voice-speech-model-hint").textContent,
    "No offline system speech pack found. Using downloaded Whisper model instead.");
  assert.equal($("voice-speech-model-whisper").checked, true);
  assert.equal($("voice-speech-model-device").disabled, true, "no device speech to choose here");
  assert.match(window.document.getElementById("voice-rate-row").textContent, /A little fast/, "1.3 shows as the nearest speed");
  const before = spoken.length;
  await until(() => !$("voice-sample").disabled, "the sample button");
  click($("voice-sample"));
  await until(() => spoken.length === before + 1, "the sample spoken");
  assert.deepEqual([spoken.at(-1).text, spoken.at(-1).voice.name, spoken.at(-1).rate], ["This is how Tolvar will read your questions.", "Alex", 1.3]);
  v.render(null, box);
});

test("the speech list downloads a model and asks before removing one", async () => {
  const tiny = { id: "whisper-tiny-q5_1", name: "Whisper tiny Q5", sizeBytes: 32152673, installed: false, active: false, licence: "MIT", fit: "fits" };
  answers.speech_status = { available: true, installed: { id: "whisper-base" }, offered: MODEL, models: [{ ...MODEL, installed: true, active: true }, tiny], microphone: "granted", deviceSpeechAvailable: false, activeEngine: "whisper-base" };
  answers.speech_downloads_list = [];
  answers.speech_model_download = null;
  answers.speech_model_delete = null;
  const box = window.document.createElement("div");
  window.document.body.appendChild(box);
  v.render(v.h(v.SpeechList, {}), box);
  await until(() => window.document.querySelectorAll("[data-testid=speech-row]").length === 2, "two rows");
  const tinyRow = window.document.querySelector("[data-model=whisper-tiny-q5_1]");
  assert.match(tinyRow.textContent, /Fastest · tiny download/);
  assert.match(window.document.querySelector("[data-model=whisper-base]").textContent, /In use/);
  click(tinyRow.querySelector("[data-testid=speech-download]"));
  await until(() => calls.some(([c, a]) => c === "speech_model_download" && a.modelId === "whisper-tiny-q5_1"), "the download");
  await until(() => window.document.querySelector("[data-model=whisper-tiny-q5_1] progress"), "its progress");
  click(window.document.querySelector("[data-model=whisper-base] [data-testid=speech-remove]"));
  await until(() => $("speech-remove-dialog"), "the remove question");
  assert.equal($("speech-remove-dialog").querySelector("h2").textContent, "Remove Whisper base?");
  assert.ok(!calls.some(([c]) => c === "speech_model_delete"), "nothing removed before the answer");
  click($("speech-remove-confirm"));
  await until(() => calls.some(([c, a]) => c === "speech_model_delete" && a.modelId === "whisper-base"), "the removal");
  v.render(null, box);
});
