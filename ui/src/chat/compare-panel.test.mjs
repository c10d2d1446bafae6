// node --test: the compare panel drawn by Preact in a DOM (jsdom), in
// Arabic: a side whose answer failed says why in the page's language, not
// in the app's English words.
import test from "node:test";
import assert from "node:assert/strict";
import { importBundled, quietPage } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const { root } = quietPage('lang="ar" dir="rtl"');

const v = await importBundled(`
  export { render, h } from "preact";
  export { signal } from "@preact/signals";
  export { ComparePanel } from "./compare-panel.jsx";
  export { setLanguage, registerTranslations } from "../strings/language.js";
  export { default as ar } from "../strings/ar/index.js";
`, here);
v.registerTranslations("ar", v.ar);
v.setLanguage("ar");

const side = (key, name, state) => ({ key, name, stream: { state: v.signal(state), closed: v.signal(true) } });
const compare = { error: v.signal(null), idOf: () => null, keepAnswer: async () => false, closeCompare: () => {} };

test("a failed side reads in Arabic whatever English the app sent", () => {
  const cases = [
    ["offline", "provider not reachable: the server could not be reached"],
    ["engine", "the engine did not start: the engine process exited (signal 9): out of memory"],
  ];
  for (const [kind, message] of cases) {
    const comparison = {
      parallel: true,
      left: side("cloud:home", "Home box", { text: "", error: { kind, message } }),
      right: side("local:tiny", "tiny-chat", { text: "", error: { kind, message } }),
    };
    v.render(v.h(v.ComparePanel, { comparison, compare }), root);
    const said = root.querySelector("[data-testid=compare-left] .error-card .muted")?.textContent ?? "";
    assert.ok(said !== "" && !said.includes(message), `${kind}: ${said}`);
    assert.equal(/[A-Za-z][a-z]+[ ,'’][A-Za-z][a-z]+/.test(said.replace(/\bTolvar\b/g, " ")), false, `${kind}: ${said}`);
  }
  v.render(null, root);
});

test("a finished side shows the speed and count it has, from the stream or from the stored reply", () => {
  v.setLanguage("en");
  const done = (tps, tokensOut) => ({ id: "m1", content: "Hello there", finish: "stop", tps, tokensOut });
  const cases = [
    // a server's counts came without a speed; its stored reply has one
    ["server speed from the stored reply", { prompt: 5, completion: 12, tps: 0, ttftMs: null, loadMs: null }, done(24.5, 12), "24.5 tok/s · 12 tokens"],
    ["no usage event at all", undefined, done(8.25, 30), "8.3 tok/s · 30 tokens"],
    ["the stream's own speed stands", { prompt: 5, completion: 12, tps: 40, ttftMs: 3, loadMs: null }, done(24.5, 12), "40.0 tok/s · 12 tokens"],
    ["no speed anywhere", { prompt: 5, completion: 12, tps: 0, ttftMs: null, loadMs: null }, done(null, 12), "12 tokens"],
  ];
  for (const [name, usage, message, want] of cases) {
    const state = { text: "Hello there", finish: "stop", usage, done: message };
    const comparison = { parallel: true, left: side("cloud:home", "Home box", state), right: side("local:tiny", "tiny-chat", state) };
    v.render(v.h(v.ComparePanel, { comparison, compare }), root);
    assert.equal(root.querySelector("[data-testid=compare-left-usage]")?.textContent, `Home box · ${want}`, name);
    v.render(null, root);
  }
  v.setLanguage("ar");
});
