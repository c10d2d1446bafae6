// node --test: the compare panel drawn by Preact in a DOM (jsdom), in
// Arabic: a side whose answer failed says why in the page's language, not
// in the app's English words.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html lang=\"ar\" dir=\"rtl\"><body><div id=\"root\"></div></body></html>", { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
window.webkit = { messageHandlers: { tolvar: { postMessage: async () => JSON.stringify({ ok: null }) } } };
useWindowAsPage(window);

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
  const root = window.document.getElementById("root");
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
