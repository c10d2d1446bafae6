// node --test: the shared controls' key rules, popover placement, the toast
// room, the focus ring, counted inert holds and the sheet slot.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeElement } from "../test-support/page.mjs";
import { selectKey, chooseOption, segmentStep, toastRoom } from "./select-keys.js";
import { placement } from "./popover.js";
import { ringStep, inertBackground, openSheet, closeSheet, overlay, focusById } from "./focus.js";

const OPTS = [
  { value: "a", disabled: true },
  { value: "b" },
  { value: "c" },
  { value: "d", disabled: true },
  { value: "e", disabled: true },
];

test("select keys", () => {
  for (const [state, key, want] of [
    [{ open: false, active: 0, value: "c" }, "ArrowDown", { open: true, active: 2, choose: null }],
    [{ open: false, active: 0, value: "zz" }, " ", { open: true, active: 0, choose: null }],
    [{ open: false, active: 0, value: "c" }, "x", { open: false, active: 0, choose: null }],
    [{ open: true, active: 2, value: "c" }, "ArrowDown", { open: true, active: 2, choose: null }],
    [{ open: true, active: 2, value: "c" }, "ArrowUp", { open: true, active: 1, choose: null }],
    [{ open: true, active: 1, value: "c" }, "ArrowUp", { open: true, active: 1, choose: null }],
    [{ open: true, active: 2, value: "c" }, "Home", { open: true, active: 1, choose: null }],
    [{ open: true, active: 1, value: "c" }, "End", { open: true, active: 2, choose: null }],
    [{ open: true, active: 1, value: "c" }, "Enter", { open: true, active: 1, choose: 1 }],
    [{ open: true, active: 1, value: "c" }, "Escape", { open: false, active: 1, choose: null }],
    [{ open: true, active: 1, value: "c" }, "Tab", { open: false, active: 1, choose: null }],
  ]) {
    assert.deepEqual(selectKey({ ...state, options: OPTS }, key), want, `${JSON.stringify(state)} ${key}`);
  }
});

test("choosing: a disabled option does nothing, the chosen one closes without a change", () => {
  assert.deepEqual(chooseOption(OPTS, 0, "c"), { close: false, change: false });
  assert.deepEqual(chooseOption(OPTS, 2, "c"), { close: true, change: false });
  assert.deepEqual(chooseOption(OPTS, 1, "c"), { close: true, change: true });
});

test("segmented arrows wrap round", () => {
  const three = [{ value: "x" }, { value: "y" }, { value: "z" }];
  assert.equal(segmentStep(three, "z", "ArrowRight"), 0);
  assert.equal(segmentStep(three, "x", "ArrowLeft"), 2);
  assert.equal(segmentStep(three, "x", "ArrowDown"), 1);
  assert.equal(segmentStep(three, "nope", "ArrowUp"), 2);
  assert.equal(segmentStep(three, "x", "Enter"), null);
});

test("popover placement", () => {
  const viewport = { width: 1000, height: 600 };
  const anchor = (top, height = 40, left = 100, width = 200) => ({ top, bottom: top + height, left, right: left + width, width, height });
  // Fits below.
  let p = placement({ anchor: anchor(100), popover: { width: 150, height: 200 }, viewport });
  assert.deepEqual([p.side, p.top, p.left, p.width], ["below", 144, 100, 150]);
  // Fits neither: the side with more room, limited to it.
  p = placement({ anchor: anchor(350), popover: { width: 150, height: 500 }, viewport });
  assert.deepEqual([p.side, p.maxHeight, p.top], ["above", 338, 8]);
  p = placement({ anchor: anchor(150), popover: { width: 150, height: 500 }, viewport });
  assert.deepEqual([p.side, p.maxHeight], ["below", 398]);
  // Preferring above, with room there.
  p = placement({ anchor: anchor(400), popover: { width: 150, height: 100 }, viewport, prefer: "above" });
  assert.deepEqual([p.side, p.top], ["above", 296]);
  // Match width: at least the anchor, at most 360.
  p = placement({ anchor: anchor(100), popover: { width: 500, height: 50 }, viewport, matchWidth: true });
  assert.deepEqual([p.width, p.minWidth], [360, 200]);
  // End alignment and right-to-left meet the other edge; kept in the window.
  p = placement({ anchor: anchor(100, 40, 900, 80), popover: { width: 300, height: 50 }, viewport });
  assert.equal(p.left, 1000 - 8 - 300);
  p = placement({ anchor: anchor(100), popover: { width: 150, height: 50 }, viewport, rtl: true });
  assert.equal(p.left, 300 - 150);
});

test("toast room", () => {
  assert.equal(toastRoom([40], 16), "3rem");
  assert.equal(toastRoom([64], 16), "64px");
  assert.equal(toastRoom([], 16), "3rem");
  assert.equal(toastRoom([30, 70, 50], 16), "70px");
});

test("ring step", () => {
  for (const [index, count, back, want] of [
    [0, 0, false, null], [-1, 3, false, 0], [-1, 3, true, 2], [2, 3, false, 0], [0, 3, true, 2], [1, 3, false, 2],
  ]) {
    assert.equal(ringStep(index, count, back), want, `${index} ${count} ${back}`);
  }
});

function fakeDoc(elements) {
  const doc = { activeElement: null, body: new FakeElement(), documentElement: new FakeElement() };
  doc.querySelectorAll = () => elements;
  doc.getElementById = (id) => elements.find((e) => e.id === id) ?? null;
  for (const e of elements) e.doc = doc;
  return doc;
}

test("inert holds are counted and leave alone what was inert before", () => {
  const main = new FakeElement();
  const nav = new FakeElement({ inert: "" });
  const doc = fakeDoc([main, nav]);
  const first = inertBackground("main, nav", doc);
  const second = inertBackground("main, nav", doc);
  assert.ok(main.hasAttribute("inert"));
  first();
  first();
  assert.ok(main.hasAttribute("inert"), "a second holder still holds");
  second();
  assert.equal(main.hasAttribute("inert"), false);
  assert.ok(nav.hasAttribute("inert"), "it was inert before the gate");
});

test("the sheet slot toggles and gives focus back, or to the main region", () => {
  const button = new FakeElement();
  const mainRegion = new FakeElement();
  mainRegion.id = "main-region";
  const doc = fakeDoc([button, mainRegion]);
  button.focus();
  openSheet("shortcuts", doc);
  assert.equal(overlay.value, "shortcuts");
  openSheet("shortcuts", doc);
  assert.equal(overlay.value, "none");
  assert.equal(doc.activeElement, button);
  openSheet("palette", doc);
  openSheet("help", doc);
  button.isConnected = false;
  closeSheet(true, doc);
  assert.equal(overlay.value, "none");
  assert.equal(doc.activeElement, mainRegion);
  assert.equal(focusById("nope", doc), false);
  assert.equal(focusById("main-region", doc), true);
});
