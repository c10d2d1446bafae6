// node --test: placeholder filling, the English fallback, count forms and
// device phrases.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage({ navigator: { languages: ["de-DE"], language: "de-DE", platform: "Linux x86_64", userAgent: "" } });
const { fill, table, counted, setLanguage, currentLanguage, onLanguageChange } = await import("./language.js");
const { matchLangTag, detectLanguage, direction } = await import("./i18n.js");
const { thisDevice, yourDevice, possessive, thisMachine, forDevice } = await import("./device.js");

test("fill", () => {
  assert.equal(fill("{n} left", { n: 3 }), "3 left");
  assert.equal(fill("{n} of {total}", { n: 0 }), "0 of {total}");
  assert.equal(fill("{a_1}", { a_1: "<b>" }), "<b>");
  assert.equal(fill("{n}", undefined), "{n}");
  assert.equal(fill("{toString}", {}), "{toString}");
  assert.equal(counted("{n} proposal", "{n} proposals", 1), "1 proposal");
  assert.equal(counted("{n} proposal", "{n} proposals", 0), "0 proposals");
});

test("a translation falls back to English per key, groups whole", () => {
  const t = table({ a: "A", b: "B", group: { x: "X", y: "Y" } }, { de: { a: "Ä", b: "", group: { x: "Xde" } } });
  setLanguage("en");
  assert.equal(t.a, "A");
  setLanguage("de");
  assert.deepEqual([t.a, t.b, t.group.x, t.group.y], ["Ä", "", "Xde", undefined]);
  setLanguage("fr");
  assert.equal(t.a, "A");
});

test("language listeners run once per change, after it", () => {
  setLanguage("en");
  const seen = [];
  const off = onLanguageChange((code) => seen.push([code, currentLanguage()]));
  setLanguage("ur");
  setLanguage("ur");
  off();
  setLanguage("en");
  assert.deepEqual(seen, [["ur", "ur"]]);
});

test("tags, detection and direction", () => {
  for (const [tag, want] of [["in-ID", "id"], ["pt-PT", "pt-BR"], ["zh-TW", null], ["zh-Hant-HK", null], ["zh_CN", "zh-Hans"], ["xx", null]]) {
    assert.equal(matchLangTag(tag), want, tag);
  }
  assert.equal(detectLanguage({ languages: ["zh-TW", "ja-JP"] }), "ja");
  assert.equal(detectLanguage({ languages: [], language: "zz" }), "en");
  assert.deepEqual([direction("ar"), direction("ur"), direction("de")], ["rtl", "rtl", "ltr"]);
});

test("device phrases", () => {
  assert.equal(thisDevice("computer"), "this computer");
  assert.equal(thisDevice("iPad"), "this iPad");
  assert.equal(yourDevice("phone"), "your phone");
  assert.equal(possessive("iPad"), "your iPad's");
  assert.equal(possessive("computer", true), "Your computer's");
  assert.equal(thisMachine("computer", "MacIntel"), "this Mac");
  assert.equal(thisMachine("computer", "Linux x86_64"), "this computer");
  assert.equal(thisMachine("tablet", "Linux"), "this tablet");
  assert.equal(forDevice("Runs on this computer.", "iPhone"), "Runs on this iPhone.");
});
