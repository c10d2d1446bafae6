// node --test: "Why this answer": sentences, words and the matching of
// sentences to the memories a reply used.
import test from "node:test";
import assert from "node:assert/strict";
import { sentencesOf, wordsOf, explain } from "./why.js";

test("an answer's sentences leave out code and list marks and split after end marks", () => {
  for (const [text, want] of [
    ["# Plan\n1. Buy milk. Then eggs!\n2) Done?", ["Plan", "Buy milk.", "Then eggs!", "Done?"]],
    ["Before\n```js\nconst a = 1. b = 2\n```\nAfter", ["Before", "After"]],
    ["Open fence\n```\nnever closed. still code", ["Open fence"]],
    ["- **Bold** and `code`\n> quoted\n---", ["Bold and code", "quoted"]],
    ["هل تحب القهوة؟ نعم.", ["هل تحب القهوة؟", "نعم."]],
    ["e.g. keeps going\r\nv1.2 too", ["e.g.", "keeps going", "v1.2 too"]],
  ]) assert.deepEqual(sentencesOf(text), want, text);
});

test("words are lower case, apostrophes straightened, one letter and stop words dropped", () => {
  for (const [text, want] of [
    ["The Coffee, coffee and TEA", ["coffee", "tea"]],
    ["What’s Sam’s dog's name? I'm x", ["dog", "name", "sam"]],
    ["'quoted' well-known 42", ["42", "known", "quoted", "well"]],
    ["أنا أحب القهوة في الصباح", ["أحب", "الصباح", "القهوة"]],
  ]) assert.deepEqual(wordsOf(text), want, text);
});

test("each sentence lists the memories it shares most words with; the rest stand apart; forgotten ones are counted", () => {
  const refs = [
    { memoryId: "m1", snippet: "Drinks coffee every morning" },
    { memoryId: "m2", snippet: "Coffee from Oslo every morning" },
    { memoryId: "m3", snippet: "Allergic to peanuts" },
    { memoryId: "m4", snippet: "", forgotten: true },
    { memoryId: "m5", snippet: "Prefers tea", forgotten: true, profile: true },
    { memoryId: "m6", snippet: "   " },
  ];
  const { sentences, unmatched, forgotten } = explain("You have coffee in Oslo every morning. It is what it is. Tea then.", refs);
  assert.deepEqual(sentences.map((s) => [s.text, s.refs.map((r) => r.memoryId)]), [
    ["You have coffee in Oslo every morning.", ["m2", "m1"]],
    ["It is what it is.", []],
    ["Tea then.", ["m5"]],
  ]);
  assert.deepEqual(unmatched.map((r) => r.memoryId), ["m3"]);
  assert.equal(forgotten, 1);
  // Nothing in common: every memory stands apart; no text: no sentences.
  assert.deepEqual(explain("Hello there.", refs.slice(0, 2)).unmatched.map((r) => r.memoryId), ["m1", "m2"]);
  assert.deepEqual(explain("```\nonly code\n```", refs).sentences, []);
});
