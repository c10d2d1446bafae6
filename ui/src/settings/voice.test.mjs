// node --test: the voice section's speeds, languages, shown voice and the
// write a voice choice makes.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage();
const { nearestRate, voiceLanguages, shownVoice, voiceByLangPatch } = await import("./voice-rules.js");

const VOICES = [
  { name: "Alex", lang: "en-US" }, { name: "Kate", lang: "en_GB" }, { name: "Thomas", lang: "fr-FR" },
  { name: "Ioana", lang: "ro-RO" }, { name: "Alva", lang: "sv-SE" }, { name: "Odd", lang: "x-klingon" },
];

test("the stored speed shows as the nearest entry", () => {
  for (const [stored, want] of [[undefined, 1], [0.1, 0.5], [0.8, 0.75], [1.3, 1.5], [1.2, 1], [9, 2], ["x", 1]]) assert.equal(nearestRate(stored), want, String(stored));
});

test("voice languages: the app's twelve, then the voices' others by name", () => {
  const names = { ro: "Romanian", sv: "Swedish" };
  const list = voiceLanguages(VOICES, (c) => names[c] ?? c);
  assert.deepEqual(list.slice(0, 12).map((l) => l.value), ["en", "ar", "ur", "es", "fr", "de", "pt", "hi", "tr", "id", "ja", "zh"]);
  assert.deepEqual(list.slice(12), [{ value: "ro", label: "Romanian" }, { value: "sv", label: "Swedish" }], "a tag that is no language is left out");
});

test("which voice shows as chosen, and what a choice writes", () => {
  const en = VOICES.slice(0, 2);
  assert.equal(shownVoice(en, "en", { voiceByLang: { en: "Kate" }, voiceName: "Alex" }), "Kate");
  assert.equal(shownVoice(en, "en", { voiceByLang: { en: "Gone" }, voiceName: "Alex" }), "Alex");
  assert.equal(shownVoice(en, "en", { voiceName: "Thomas" }), "");
  // The older single choice is folded into the map under its own language.
  assert.deepEqual(voiceByLangPatch({ voiceName: "Thomas", voiceByLang: {} }, VOICES, "en", "Kate"), { voiceByLang: { fr: "Thomas", en: "Kate" }, voiceName: null });
  assert.deepEqual(voiceByLangPatch({ voiceName: "Thomas", voiceByLang: { fr: "Other" } }, VOICES, "fr", null), { voiceByLang: {}, voiceName: null });
  assert.deepEqual(voiceByLangPatch(null, VOICES, "en", "Alex"), { voiceByLang: { en: "Alex" }, voiceName: null });
});
