// node --test: icons drawn by Preact in a DOM (jsdom): each keeps its own
// copy of its shapes through redraws, and a new icon replaces them.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html><body><div id=\"root\"></div></body></html>");
for (const name of ["window", "document", "navigator", "HTMLElement", "Node", "Event"]) {
  Object.defineProperty(globalThis, name, { value: name === "window" ? dom.window : dom.window[name], configurable: true, writable: true });
}
const v = await importBundled(`
  export { render, h } from "preact";
  export { Icon } from "./controls.jsx";
`, here);

const PLUS = [["path", { d: "M5 12h14" }], ["path", { d: "M12 5v14" }]];
const DOT = [["circle", { cx: "12", cy: "12", r: 3 }]];
const shapes = (svg) => [...svg.children].map((c) => `${c.namespaceURI === "http://www.w3.org/2000/svg" ? "svg:" : "?"}${c.outerHTML}`);

test("icons keep their own shapes through redraws and take a new icon's", () => {
  const root = document.getElementById("root");
  const draw = (a, b, size) => v.render(v.h("div", null, v.h(v.Icon, { node: a, size }), v.h(v.Icon, { node: b, size })), root);
  const plus = ["svg:<path d=\"M5 12h14\"></path>", "svg:<path d=\"M12 5v14\"></path>"];
  const dot = ["svg:<circle cx=\"12\" cy=\"12\" r=\"3\"></circle>"];
  for (const [a, b, size, want] of [
    [PLUS, PLUS, 18, [plus, plus]],
    [PLUS, PLUS, 24, [plus, plus]],
    [PLUS, DOT, 24, [plus, dot]],
    [DOT, null, 16, [dot, []]],
  ]) {
    draw(a, b, size);
    const svgs = [...root.querySelectorAll("svg")];
    assert.deepEqual(svgs.map(shapes), want);
    assert.deepEqual(svgs.map((s) => s.getAttribute("width")), [String(size), String(size)]);
  }
  draw(PLUS, PLUS, 18);
  const [first, second] = root.querySelectorAll("svg");
  assert.notEqual(first.firstChild, second.firstChild, "each icon has its own copy");
  v.render(null, root);
});
