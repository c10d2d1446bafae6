// node --test: a dialog drawn by Preact in a DOM (jsdom), with the page's
// frames held back, as on a loaded machine where the next frame comes late:
// closing it gives the focus back to the control that opened it when, by
// that frame, the focus is nowhere: on the body, on an element the page took
// away, or on one gone inert, which the page keeps as the active element past
// that frame; a field the person went to keeps it.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, until } from "../test-support/bundle.mjs";
import { holdFrames } from "../test-support/held-frames.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM('<!doctype html><html lang="en"><body><button id="opener">Open</button><input id="elsewhere" aria-label="Search">'
  + '<nav id="rail"><a id="rail-link" href="#/memory">Memory</a></nav><div id="root"></div></body></html>',
  { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
useWindowAsPage(window);

const frames = holdFrames(window);
const runFrames = frames.run;

const v = await importBundled(`
  export { render, h, options } from "preact";
  export { Modal } from "./modal.jsx";
`, here);

// Preact's effects run on a timer of their own, so only the page's frames are held.
v.options.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const doc = window.document;
const root = doc.getElementById("root");
const byId = (id) => doc.getElementById(id);
const shown = (el) => el?.outerHTML.slice(0, 60) ?? "nothing";

// Where the focus is as the dialog leaves, and where it belongs after the frame.
const CLOSES = [
  ["on the body", () => doc.activeElement?.blur(), "opener"],
  ["on an element gone inert", () => { byId("rail-link").focus(); byId("rail").setAttribute("inert", ""); }, "opener"],
  // The page may still name an element it took away as the active one;
  // jsdom moves the focus to the body at once, so that answer is stood in for.
  ["on an element taken from the page", () => {
    const gone = doc.createElement("button");
    doc.body.append(gone);
    gone.focus();
    gone.remove();
    Object.defineProperty(doc, "activeElement", { configurable: true, get: () => gone });
  }, "opener"],
  ["on a field the person went to", () => byId("elsewhere").focus(), "elsewhere"],
];

test("a closed dialog gives the focus back to its opener on the late frame only when the focus is nowhere", async () => {
  for (const [where, put, want] of CLOSES) {
    byId("rail").removeAttribute("inert");
    byId("opener").focus();
    v.render(v.h(v.Modal, { label: "Question", onClose: () => {} }, v.h("button", { id: "inside" }, "Close")), root);
    await until(() => frames.waiting(), `${where}: the dialog open, asking for its first frame`);
    runFrames();
    byId("inside").focus();
    put();
    v.render(null, root);
    await until(() => frames.waiting(), `${where}: the dialog gone, asking for the frame that gives the focus back`);
    runFrames();
    delete doc.activeElement;
    assert.ok(doc.activeElement === byId(want), `${where}: the focus is on ${shown(doc.activeElement)}`);
  }
});
