// node --test: voice choice, language guess, the sentence splitter, what is
// said of an answer, the synthesis service on a fake web speech, and read
// aloud with its no-voice mark.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage();
const { chooseVoice, detectLanguage, createSplitter, splitSentences, liveSpeakable, readAloudSentences } = await import("./speech-rules.js");
const { createSynthesis, safetyMs } = await import("./synthesis.js");
const { createReadAloud } = await import("./read-aloud.js");

const VOICES = [
  { name: "Alex", lang: "en-US", isDefault: true },
  { name: "Daniel", lang: "en-GB", isDefault: false },
  { name: "Kate", lang: "en_GB", isDefault: false },
  { name: "Amélie", lang: "fr-CA", isDefault: false },
  { name: "Thomas", lang: "fr-FR", isDefault: false },
  { name: "Maged", lang: "ar-SA", isDefault: false },
];

test("the voice for a language", () => {
  const cases = [
    ["en-GB", {}, "Alex"], // a default voice of the base comes before the region
    ["fr-FR", {}, "Thomas"],
    ["fr", {}, "Amélie"],
    ["en_GB", { voiceByLang: { en: "Kate" } }, "Kate"],
    ["en-US", { voiceName: "Daniel" }, "Daniel"],
    ["en-US", { voiceByLang: { en: "Thomas" }, voiceName: "Amélie" }, "Alex"], // names of another language do not count
    ["de-DE", {}, null],
    ["", {}, null],
  ];
  for (const [tag, settings, want] of cases) assert.equal(chooseVoice(VOICES, tag, settings)?.name ?? null, want, tag);
});

test("the language of a text", () => {
  const cases = [
    ["", "en", "en"],
    ["1234 !!", "de-DE", "de"],
    ["مرحبا كيف حالك", "en", "ar"],
    ["یہ ایک اچھا دن ہے", "en", "ur"],
    ["مرحبا كيف حالك", "ur", "ur"], // Arabic script also fits Urdu
    ["این یک کتاب خوب است که من خواندم", "en", "fa"],
    ["Привет, как дела?", "uk", "uk"],
    ["Привет, как дела?", "en", "ru"],
    ["今日はいい天気ですね", "en", "ja"],
    ["今天天气很好", "en", "zh"],
    ["今天天气很好", "ja", "ja"],
    ["Bonjour, c'est une belle journée et nous sommes très contents de vous voir.", "en", "fr"],
    ["The weather is nice and we are going out.", "fr", "en"], // a strong lead switches
    ["Salut la team", "en", "en"], // a weak lead keeps the fallback
    ["Der Hund und die Katze sind nicht im Haus, aber sie kommen schon.", "en", "de"],
    ["Hola amigo", "en", "en"], // too weak to switch
    ["¿Dónde está la estación? No sé, pero también quiero saber.", "en", "es"],
    ["Merci beaucoup pour le café", "hi", "fr"],
    ["ok", "hi", "hi"],
  ];
  for (const [text, fallback, want] of cases) assert.equal(detectLanguage(text, fallback), want, text);
});

test("where sentences end", () => {
  const cases = [
    ["Hello there. How are you? Fine!", ["Hello there.", "How are you?", "Fine!"]],
    ["Dr. Smith came. DR. Who too.", ["Dr. Smith came.", "DR. Who too."]],
    ["See fig. 3 and e.g. this. Done.", ["See fig. 3 and e.g. this.", "Done."]],
    ["J. R. Tolkien wrote it. Yes.", ["J. R. Tolkien wrote it.", "Yes."]],
    ["Pi is 3.14 today. Ok.", ["Pi is 3.14 today.", "Ok."]],
    ["He said \"stop.\" Then left.", ["He said \"stop.\"", "Then left."]],
    ["Wait... what?! Really.", ["Wait...", "what?!", "Really."]],
    ["一つ。二つ！三つ", ["一つ。", "二つ！", "三つ"]],
    ["سلام؟ خوبی", ["سلام؟", "خوبی"]],
    ["line one\nline two", ["line one", "line two"]],
    ["\n\nstarts blank", ["starts blank"]],
  ];
  for (const [text, want] of cases) assert.deepEqual(splitSentences(text), want, text);

  // A streamed end waits for what follows before it decides.
  const s = createSplitter();
  assert.deepEqual(s.push("It is Dr"), []);
  assert.deepEqual(s.push(". Jones. And"), ["It is Dr. Jones."]);
  assert.deepEqual(s.push(" more"), []);
  assert.deepEqual(s.flush(), ["And more"]);

  // A long run without an end is cut at a comma past the first third, else a space, else at 220.
  const clause = "word ".repeat(20);
  const pieces = splitSentences(`${clause}, ${"more words ".repeat(30)}`);
  assert.ok(pieces.every((p) => p.length <= 220), pieces.map((p) => p.length).join());
  assert.ok(pieces[0].endsWith(","), pieces[0]);
  assert.deepEqual(splitSentences("x".repeat(450)).map((p) => p.length), [220, 220, 10]);
});

test("what is said of an answer", () => {
  assert.equal(liveSpeakable("## Sure! Here is **bold** and `code` [a link](http://x.y) https://example.com ok"), "Sure! Here is bold and code a link ok");
  assert.equal(liveSpeakable("Before\n```js\nlet x = 1;\n```\nafter"), "Before after");
  assert.deepEqual(readAloudSentences("```python\nprint(1)\n```"), ["code block."]);
  assert.deepEqual(readAloudSentences("Unclosed:\n~~~\nrm -rf /\nmore"), ["Unclosed:", "code block."]);
  assert.deepEqual(readAloudSentences("The area is $\\pi r^2$ here.\n\n$$E=mc^2$$"), ["The area is formula here.", "formula"]);
  assert.deepEqual(
    readAloudSentences("# Title\n\n- [x] **Done** task 🎉\n> quoted _text_\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\n---\n\n1. ![cat](c.png) see <b>this</b> www.example.com"),
    ["Title", "Done task", "quoted text", "a b", "1 2", "cat see this"],
  );
  assert.deepEqual(readAloudSentences("🎉 👍🏽 —"), []);
});

// A fake web speech: voices, utterances and their events.
function fakeSpeech({ voices = [], late = null } = {}) {
  const spoken = [];
  const listeners = [];
  let list = voices;
  const synth = {
    getVoices: () => list,
    addEventListener: (name, fn) => listeners.push(fn),
    removeEventListener: () => {},
    speak: (u) => spoken.push(u),
    cancel: () => { for (const u of spoken.splice(0)) u.onerror?.({ error: "interrupted" }); },
  };
  const win = { speechSynthesis: synth, SpeechSynthesisUtterance: class { constructor(text) { this.text = text; } } };
  if (late) late.arrive = (v) => { list = v; for (const fn of listeners) fn(); };
  return { win, spoken };
}

function timers() {
  const due = new Map();
  let n = 1;
  return {
    setTimeout: (fn, ms) => { due.set(n, { fn, ms }); return n++; },
    clearTimeout: (id) => due.delete(id),
    fire: (ms) => { for (const [id, d] of [...due]) if (d.ms === ms) { due.delete(id); d.fn(); } },
    all: () => [...due.values()].map((d) => d.ms),
  };
}

const local = [{ name: "Alex", lang: "en-US", default: true, localService: true }, { name: "Net", lang: "en-US", localService: false }, { name: "Thomas", lang: "fr-FR", localService: true }];

test("the synthesis service on the web view's speech", async () => {
  assert.equal(safetyMs("one two three four five", 1), 5000);
  assert.equal(safetyMs("one two three four five", 2), 4000);
  const clock = timers();
  const late = {};
  const { win, spoken } = fakeSpeech({ late });
  const synth = createSynthesis(win, clock);
  const waiting = synth.voices();
  late.arrive(local);
  assert.deepEqual((await waiting).map((v) => v.name), ["Alex", "Thomas"], "only local voices");
  const none = createSynthesis({}, clock);
  assert.equal(none.available(), false);
  assert.deepEqual(await none.voices(), []);

  const first = synth.speak("Bonjour tout le monde", "Thomas", 1.5, "fr-FR");
  assert.equal(spoken[0].voice.name, "Thomas");
  assert.equal(spoken[0].rate, 1.5);
  spoken[0].onend();
  assert.equal(await first, "ended");
  assert.equal(await synth.speak("Hallo", null, 1, "de-DE"), "failed", "no voice for the language");
  const broken = synth.speak("hi", "Alex", 1, "en-US");
  spoken.at(-1).onerror({ error: "synthesis-failed" });
  assert.equal(await broken, "failed");
  const stuck = synth.speak("one two three four five", "Alex", 1, "en-US");
  clock.fire(5000);
  assert.equal(await stuck, "ended", "a voice that never ends is stopped by the safety limit");
  const cut = synth.speak("hello", "Alex", 1, "en");
  synth.cancel();
  assert.equal(await cut, "cancelled");
});

test("read aloud speaks each sentence in its language, toggles, and marks a missing voice", async () => {
  const said = [];
  let finish = null;
  const synth = {
    voices: async () => [{ name: "Alex", lang: "en-US", isDefault: true }, { name: "Thomas", lang: "fr-FR", isDefault: false }],
    speak: (text, voice, rate, lang) => new Promise((resolve) => { said.push([text, voice, rate, lang]); finish = resolve; }),
    cancel: () => finish?.("cancelled"),
  };
  const r = createReadAloud(synth, { settings: () => ({ voiceRate: 0.75 }), uiLanguage: () => "en" });
  await r.loadVoices();
  assert.equal(r.hasVoice.value, true);
  const reading = r.read("m1", "Nous sommes très contents de vous voir, c'est une belle journée. Merci pour le café et le pain.");
  await new Promise((res) => setImmediate(res));
  assert.equal(r.reading.value, "m1");
  assert.deepEqual(said[0].slice(1), ["Thomas", 0.75, "fr-FR"]);
  finish("ended");
  await new Promise((res) => setImmediate(res));
  assert.equal(said.length, 2);
  // Pressing again on the same answer stops it.
  await r.read("m1", "ignored");
  await reading;
  assert.equal(r.reading.value, null);
  assert.equal(said.length, 2);

  const none = createReadAloud({ voices: async () => [{ name: "Alex", lang: "en-US" }], speak: () => assert.fail("no voice speaks"), cancel: () => {} },
    { settings: () => null, uiLanguage: () => "en" });
  await none.read("m2", "مرحبا بكم في هذا اليوم الجميل");
  assert.deepEqual([none.missing.value, none.reading.value], [{ id: "m2", lang: "ar" }, null]);

  const silent = createReadAloud({ voices: async () => { throw new Error("no speech"); }, speak: () => {}, cancel: () => {} });
  await silent.loadVoices();
  assert.equal(silent.hasVoice.value, false, "with no voice at all the button is not shown");
  const off = silent.register("m3", "Hello.");
  assert.equal(silent.readLatest(), false);
  off();
  assert.deepEqual(silent.candidates.value, []);
});
