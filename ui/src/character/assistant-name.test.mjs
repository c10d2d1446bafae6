// node --test: the personalize card's keys on a busy page, where a turn or
// a frame runs late: the assistant's name is committed as the field holds it
// when the field is left, even before the page drew the last key; a choice
// made with the arrows moves the focus on its next frame only if the person
// is still there.
import test from "node:test";
import assert from "node:assert/strict";
import { bundleText } from "../test-support/bundle.mjs";
import { JSDOM } from "jsdom";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const src = new URL("..", import.meta.url).pathname;
const folder = mkdtempSync(join(tmpdir(), "tolvar-assistant-name-"));
const bundle = join(folder, "card.mjs");
writeFileSync(bundle, await bundleText('export { AssistantCard } from "./character/assistant-card.jsx"; export { characterStore } from "./character/character-store.js"; export { SegmentedControl } from "./components/controls.jsx"; export { render, h } from "preact";', src));
test.after(() => rmSync(folder, { recursive: true, force: true }));

async function page() {
  const dom = new JSDOM('<!doctype html><html lang="en"><body><div id="root"></div><button id="elsewhere">x</button></body></html>', { url: "http://localhost/" });
  const w = dom.window;
  for (const k of ["window", "document", "navigator", "HTMLElement", "Node", "Event", "CustomEvent", "localStorage", "MutationObserver"]) {
    Object.defineProperty(globalThis, k, { value: k === "window" ? w : w[k], configurable: true, writable: true });
  }
  const frames = [];
  globalThis.requestAnimationFrame = (f) => frames.push(f);
  globalThis.cancelAnimationFrame = () => {};
  w.webkit = { messageHandlers: { tolvar: { postMessage: async () => JSON.stringify({ ok: null }) } } };
  const m = await import(`${pathToFileURL(bundle).href}?page=${++pages}`);
  return { w, m, root: w.document.getElementById("root"), frames };
}
let pages = 0;

test("an arrow's choice moves the focus on the next frame only while the person is still in the group", async () => {
  const { w, m, root, frames } = await page();
  let value = "a";
  const draw = () => m.render(m.h(m.SegmentedControl, { id: "seg", label: "Mode", value, options: [{ value: "a", label: "A" }, { value: "b", label: "B" }],
    onChange: (v) => { value = v; draw(); } }), root);
  draw();
  const radios = () => root.querySelectorAll("[role=radio]");
  for (const moveOn of [false, true]) {
    value = "a";
    draw();
    radios()[0].focus();
    radios()[0].dispatchEvent(new w.KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    if (moveOn) w.document.getElementById("elsewhere").focus(); // the Tab came first
    for (const f of frames.splice(0)) f();
    assert.equal(w.document.activeElement, moveOn ? w.document.getElementById("elsewhere") : radios()[1], `moved on: ${moveOn}`);
  }
  m.render(null, root);
});

test("a name typed and left before its last key is drawn is kept whole", async () => {
  const dom = new JSDOM('<!doctype html><html lang="en"><body><div id="root"></div></body></html>', { url: "http://localhost/" });
  const w = dom.window;
  for (const k of ["window", "document", "navigator", "HTMLElement", "Node", "Event", "CustomEvent", "localStorage", "MutationObserver"]) {
    Object.defineProperty(globalThis, k, { value: k === "window" ? w : w[k], configurable: true, writable: true });
  }
  globalThis.requestAnimationFrame = () => 0;
  globalThis.cancelAnimationFrame = () => {};
  w.webkit = { messageHandlers: { tolvar: { postMessage: async () => JSON.stringify({ ok: null }) } } };
  const m = await import(pathToFileURL(bundle).href);
  const root = w.document.getElementById("root");
  m.render(m.h(m.AssistantCard, {}), root);
  for (let i = 0; i < 20; i++) await Promise.resolve();
  const field = root.querySelector("#assistant-name");
  assert.ok(field, "the name field is drawn");

  // Three keys and the blur in one turn: no render runs between them.
  for (const value of ["S", "Sa", "Sam"]) {
    field.value = value;
    field.dispatchEvent(new w.Event("input", { bubbles: true }));
  }
  field.dispatchEvent(new w.FocusEvent("blur"));
  for (let i = 0; i < 20; i++) await Promise.resolve();
  // The window's key fence, behind the keys it had, ends the blur's wait.
  w.dispatchEvent(new w.KeyboardEvent("keydown", { key: "F20", bubbles: true, cancelable: true }));
  for (let i = 0; i < 20; i++) await Promise.resolve();
  assert.equal(m.characterStore().customName.value, "Sam");
  m.render(null, root);
});
