// node --test: the shared controls' key rules, popover placement, the toast
// room, the focus ring, counted inert holds and the sheet slot.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeElement } from "../test-support/page.mjs";
import { selectKey, chooseOption, segmentStep, toastRoom } from "./select-keys.js";
import { placement } from "./popover.js";
import { ringStep, inertBackground, openSheet, closeSheet, overlay, focusById, keepFocus, focusWhenFree } from "./focus.js";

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

// A conversation row's menu, anchored on the whole row and aligned to its
// end: never over the row, always inside the window, flipped above near the
// bottom and cut to the room there is when neither side holds it all.
test("a row menu stays outside its row and inside the window", () => {
  const row = (top, left = 0, width = 280, height = 52) => ({ top, bottom: top + height, left, right: left + width, width, height });
  const cases = [
    // row, menu, window, rtl, expected side, expected left
    [row(100), { width: 180, height: 230 }, { width: 1280, height: 900 }, false, "below", 100],
    [row(820), { width: 180, height: 230 }, { width: 1280, height: 900 }, false, "above", 100],
    [row(200), { width: 180, height: 230 }, { width: 1280, height: 520 }, false, "below", 100],
    [row(250), { width: 180, height: 400 }, { width: 1280, height: 520 }, false, "above", 100],
    [row(100, 1000), { width: 180, height: 230 }, { width: 1280, height: 900 }, true, "below", 1000],
    [row(100, 0, 120), { width: 180, height: 230 }, { width: 1280, height: 900 }, false, "below", 8],
    [row(100, 1150, 130), { width: 180, height: 230 }, { width: 1200, height: 900 }, true, "below", 1012],
  ];
  for (const [anchor, popover, viewport, rtl, side, left] of cases) {
    const p = placement({ anchor, popover, viewport, align: "end", rtl });
    const height = Math.min(popover.height, p.maxHeight);
    const where = JSON.stringify({ anchor, popover, viewport, p });
    assert.equal(p.side, side, where);
    assert.equal(p.left, left, where);
    assert.ok(p.top + height <= anchor.top || p.top >= anchor.bottom, `over the row: ${where}`);
    assert.ok(p.top >= 8 && p.top + height <= viewport.height - 8, `out of the window: ${where}`);
    assert.ok(p.left >= 8 && p.left + p.width <= viewport.width - 8, `out of the window: ${where}`);
  }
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

test("a kept focus goes to the first id on the page, from the body, the leaving element or one drawn out, until a key, a pointer, a focus elsewhere or its stop", () => {
  const leaving = new FakeElement();
  const title = new FakeElement();
  title.id = "changes-title";
  const empty = new FakeElement();
  empty.id = "empty";
  const other = new FakeElement();
  const elements = [leaving, other];
  const doc = fakeDoc(elements);
  const listeners = new Map([["pointerdown", new Set()], ["keydown", new Set()]]);
  doc.addEventListener = (type, f) => listeners.get(type)?.add(f);
  doc.removeEventListener = (type, f) => listeners.get(type)?.delete(f);
  const held = () => listeners.get("pointerdown").size + listeners.get("keydown").size;
  let frames = [];
  let clock = 0;
  const frame = (f) => frames.push(f);
  const tick = (ms = 16) => {
    clock += ms;
    const due = frames;
    frames = [];
    for (const f of due) f();
  };
  const keep = () => keepFocus(["changes-title", "empty"], { doc, frame });
  const show = (el) => {
    elements.push(el);
    el.doc = doc;
  };

  leaving.focus(); // the done button of the item that leaves
  keep();
  tick();
  assert.equal(doc.activeElement, leaving, "no fallback drawn yet");
  show(title);
  tick();
  assert.equal(doc.activeElement, title, "off the leaving element once a fallback is drawn");
  doc.activeElement = doc.body; // the title was drawn again
  tick();
  assert.equal(doc.activeElement, title);
  elements.splice(elements.indexOf(title), 1);
  show(empty); // the day is empty now
  doc.activeElement = null;
  tick();
  assert.equal(doc.activeElement, empty, "the next id on the page");
  // A read that answers late redraws the day late: the hold has no time bound.
  tick(60000);
  // Drawn again: the old element out of the page and still the active one.
  const redrawn = new FakeElement();
  redrawn.id = "empty";
  elements.splice(elements.indexOf(empty), 1);
  show(redrawn);
  empty.isConnected = false;
  tick();
  assert.equal(doc.activeElement, redrawn, "the fallback drawn anew");
  doc.activeElement = doc.body;
  tick(60000);
  assert.equal(doc.activeElement, redrawn, "still held after a minute");
  for (const f of [...listeners.get("keydown")]) f(); // the person pressed a key
  assert.equal(held(), 0);
  doc.activeElement = doc.body;
  tick();
  assert.equal(doc.activeElement, doc.body, "nothing comes back after a key");
  assert.equal(frames.length, 0);

  const stop = keep();
  stop(); // the screen left
  assert.equal(held(), 0);
  tick();
  assert.equal(doc.activeElement, doc.body, "nothing comes back once stopped");
  assert.equal(frames.length, 0);

  keep();
  other.focus(); // the person moved on
  tick();
  assert.equal(frames.length, 0);
  doc.activeElement = doc.body;
  tick();
  assert.equal(doc.activeElement, doc.body, "nothing comes back once it was elsewhere");

  keep();
  for (const f of [...listeners.get("pointerdown")]) f(); // a pointer pressed on the page
  tick();
  assert.equal(doc.activeElement, doc.body, "nothing comes back after a pointer");
  assert.equal(held(), 0);
});

test("a setting row marks a plain value or a switch, nothing else", async () => {
  const { h } = await import("preact");
  const { controlKind } = await import("./control-kind.js");
  const Switch = () => null;
  for (const [children, want] of [
    ["On", "value"],
    [42, "value"],
    [h("span", null, "3 models"), "value"],
    [h("code", null, "127.0.0.1:", 8080), "value"],
    [h("output", null), "value"],
    [h(Switch, { checked: true }), "switch"],
    [h("span", null, h("b", null, "x")), undefined],
    [h("button", null, "Change"), undefined],
    [["a", h(Switch)], undefined],
    [[], undefined],
  ]) {
    assert.equal(controlKind(children, Switch), want, JSON.stringify(children));
  }
});

test("keyboard-aware scrolling", async (t) => {
  const { revealsAction, keyboardAwareScrolling, keyboardInset, keepViewportProperties, PRIMARY_ACTION } = await import("./keyboard-scroll.js");
  await t.test("the action comes up only when hidden and it fits with the field", () => {
    for (const [fieldTop, actionBottom, height, want] of [
      [100, 500, 600, false], // in view
      [100, 593, 600, true], // under the last 8 pixels
      [100, 900, 600, false], // field and action cannot both show
      [300, 884, 600, true], // exactly fits: 584 = 600 - 16
    ]) assert.equal(revealsAction(fieldTop, actionBottom, height), want, `${fieldTop} ${actionBottom} ${height}`);
  });
  await t.test("a focused field acts at 60 and 220 ms, a new trigger restarts both", () => {
    const listeners = {};
    const on = (target) => ({ addEventListener: (k, f) => (listeners[`${target}:${k}`] = f), removeEventListener: (k) => delete listeners[`${target}:${k}`] });
    const scrolled = [];
    const field = { matches: () => true, scrollIntoView: (o) => scrolled.push(["field", o.block]), getBoundingClientRect: () => ({ top: 200 }) };
    const action = { scrollIntoView: (o) => scrolled.push(["action", o.block]), getBoundingClientRect: () => ({ bottom: 700 }) };
    let asked = null;
    const container = { ...on("box"), contains: (el) => el === field, querySelector: (sel) => ((asked = sel), action) };
    const viewport = { height: 560, offsetTop: 0, ...on("vv") };
    const win = { innerHeight: 900, visualViewport: viewport, ...on("win") };
    const root = { style: { props: {}, setProperty(k, v) { this.props[k] = v; }, removeProperty(k) { delete this.props[k]; } } };
    const doc = { activeElement: field, documentElement: root };
    const timers = new Map();
    let next = 1;
    const stop = keyboardAwareScrolling(container, {
      win, doc, setTimer: (fn, ms) => (timers.set(next, { fn, ms }), next++), clearTimer: (id) => timers.delete(id),
    });
    listeners["box:focusin"]({ target: field });
    listeners["box:focusin"]({ target: field });
    assert.deepEqual([...timers.values()].map((x) => x.ms), [60, 220]);
    for (const { fn } of timers.values()) fn();
    assert.deepEqual(scrolled, [["field", "nearest"], ["action", "end"], ["field", "nearest"], ["action", "end"]]);
    assert.equal(asked, PRIMARY_ACTION);
    // The keyboard covers 340 pixels: the viewport properties follow.
    assert.equal(keyboardInset(win), 340);
    listeners["vv:resize"]();
    assert.equal(root.style.props["--vv-keyboard-inset"], "340px");
    assert.equal(root.style.props["--vv-height"], "560px");
    viewport.height = 900;
    keepViewportProperties(win, root);
    assert.deepEqual(root.style.props, {});
    // Nothing focused inside: nothing scrolls.
    doc.activeElement = null;
    scrolled.length = 0;
    listeners["win:resize"]();
    for (const { fn } of timers.values()) fn();
    assert.deepEqual(scrolled, []);
    stop();
    assert.equal(timers.size, 0);
    assert.equal(listeners["box:focusin"], undefined);
  });
});

test("a focus moved on the next frame comes only when the focus is nowhere by then, or still where the move was asked", () => {
  const target = new FakeElement();
  const elsewhere = new FakeElement();
  const opener = new FakeElement();
  const gone = new FakeElement();
  gone.isConnected = false;
  const doc = fakeDoc([target, elsewhere, opener, gone]);
  // Where the focus is when the frame comes, and whether the target takes it.
  for (const [where, at, takes, from = null] of [
    ["nowhere", null, true],
    ["on the body", doc.body, true],
    ["on the page's root", doc.documentElement, true],
    ["on an element drawn out of the page", gone, true],
    ["on a field opened since", elsewhere, false],
    ["still on the control that asked for the move", opener, true, opener],
    ["moved from that control to a field", elsewhere, false, opener],
  ]) {
    let frames = [];
    doc.activeElement = at;
    focusWhenFree(() => target, { doc, frame: (f) => frames.push(f), from });
    assert.equal(doc.activeElement, at, `${where}: nothing before the frame`);
    for (const f of frames) f();
    assert.equal(doc.activeElement, takes ? target : at, where);
  }
  doc.activeElement = null;
  let frames = [];
  focusWhenFree(() => null, { doc, frame: (f) => frames.push(f) });
  for (const f of frames) f();
  assert.equal(doc.activeElement, null, "a target no longer drawn takes nothing");
});
