// node --test: every kind of failure the core gives a reply reads, on a
// page in any of the twelve languages, in that page's own words; the kinds
// are read from the core's source, so a kind added there without words
// fails here. English keeps the core's own sentence where it names a server
// or a device; every other page says the kind's sentence and keeps the
// core's English for the details.
import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { installPage } from "../test-support/page.mjs";

installPage({ navigator: { languages: ["en"], language: "en", platform: "Linux x86_64", userAgent: "" } });
const { setLanguage, registerTranslations } = await import("../strings/language.js");
const { LANGS } = await import("../strings/i18n.js");
for (const code of LANGS.filter((c) => c !== "en")) registerTranslations(code, (await import(`../strings/${code}/index.js`)).default);
const { engineSentence } = await import("./engine-sentence.js");

// The codes a reply's failure is given: the conversions of the core's and
// the providers' errors, a server's failures, the kinds a paired computer
// passes on, and those the turn's steps name where they fail.
function coreKinds() {
  const chat = new URL("../../../core/src/chat/", import.meta.url).pathname;
  const read = (file) => readFileSync(`${chat}${file}`, "utf8");
  const between = (text, from, to) => text.slice(text.indexOf(from), text.indexOf(to, text.indexOf(from)));
  const kinds = new Set();
  const add = (pattern, text) => { for (const m of text.matchAll(pattern)) kinds.add(m[1]); };
  const failure = read("service/failure.cpp");
  add(/return \{[^;]*?,\s*"([a-z_]+)"\}/g, failure);
  add(/return "([a-z_]+)"/g, failure);
  add(/"([a-z_]+)"\}/g, between(read("cloud.cpp"), "failure_of(", "reason_clause("));
  add(/"([a-z_]+)"/g, between(read("service/paired_route.cpp"), "static_code(", "}  // namespace"));
  for (const file of readdirSync(`${chat}service`).filter((f) => f.endsWith(".cpp"))) {
    add(/(?<![A-Za-z_])(?:Failure\{|failure\(|continuable\()[^;]*?"([a-z_]+)"\s*(?:,\s*(?:true|false)\s*)?[)}]/g, read(`service/${file}`));
  }
  return [...kinds].sort();
}

// What each kind arrives with, where its words have a form of their own;
// the rest arrive as a sentence of the core's.
const CORE_SENTENCE = "The engine stopped reading the model's file at byte 4096.";
const ARRIVES = {
  message_too_long: "5120:4000",
  memory_tight: "memory-tight:8589934592:4294967296:1073741824:qwen-7b",
  picture_refused: "scan.webp",
  pictures_too_large: "3",
  pictures_too_slow: "3",
  tool_refused: "not_offered",
};

test("the core's list of reply failures is read whole", () => {
  const kinds = coreKinds();
  // One from each place the list is read from.
  for (const kind of ["summary", "rate_limited", "server_error", "link_refused", "engine_ended", "cloud_unavailable"]) {
    assert.ok(kinds.includes(kind), `${kind} was not read`);
  }
});

test("every reply failure the core sends reads in the page's language", () => {
  const kinds = coreKinds();
  const said = (code, kind) => {
    setLanguage(code);
    return engineSentence(kind, ARRIVES[kind] ?? CORE_SENTENCE);
  };
  const left = [];
  for (const kind of kinds) {
    const english = said("en", kind);
    if (!english.sentence) left.push(`en ${kind}: no sentence`);
    for (const code of LANGS.filter((c) => c !== "en")) {
      const shown = said(code, kind);
      if (!shown.sentence || shown.sentence.includes(CORE_SENTENCE) || shown.sentence === english.sentence) {
        left.push(`${code} ${kind}: ${shown.sentence}`);
      } else if (!ARRIVES[kind] && shown.details !== CORE_SENTENCE) {
        left.push(`${code} ${kind}: the core's words are not kept as details`);
      }
    }
  }
  setLanguage("en");
  assert.deepEqual(left, []);
});

// The engine's own sentences reach the engine line and the load boxes too,
// with no reply's kind: on a page in another language they are said in its
// words, the engine's kept as details.
test("the engine's own sentences read in the page's language wherever they are shown", () => {
  const sentences = ["The engine gave up after 3 restarts.", "the chat engine is not ready: the model is still being read"];
  const left = [];
  for (const raw of sentences) {
    for (const kind of [undefined, "engine"]) {
      setLanguage("en");
      const english = engineSentence(kind, raw).sentence;
      for (const code of LANGS.filter((c) => c !== "en")) {
        setLanguage(code);
        const shown = engineSentence(kind, raw);
        if (shown.sentence === english || shown.details !== raw) left.push(`${code} ${kind}: ${shown.sentence}`);
      }
    }
  }
  setLanguage("en");
  assert.deepEqual(left, []);
});
