// node --test: in a DOM (jsdom), a double or triple click's later presses act
// only on the control its first press landed on, never on one drawn in its
// place; a press of its own or by key acts wherever it lands.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { keepLaterPressesInPlace } from "./later-presses.js";

const { window } = new JSDOM("<!doctype html><body></body>");
const { document } = window;
keepLaterPressesInPlace(window);

// One button, Remove, that a press replaces with the question's Remove in
// the same place; which of them the presses reached.
function removal() {
  const acted = [];
  const box = document.createElement("div");
  const ask = document.createElement("button");
  ask.innerHTML = "<span class=icon></span><span>Remove</span>";
  ask.addEventListener("click", () => {
    acted.push("asked");
    const yes = document.createElement("button");
    yes.innerHTML = "<span>Remove</span>";
    yes.addEventListener("click", () => acted.push("removed"));
    ask.replaceWith(yes);
  });
  box.append(ask);
  document.body.replaceChildren(box);
  return { acted, at: () => box.firstElementChild };
}
const press = (el, detail) => el.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true, detail }));

test("a click's later presses never reach a control drawn in the place of the one it first pressed", () => {
  for (const [name, details, want] of [
    ["a double click", [1, 2], ["asked"]],
    ["a triple click", [1, 2, 3], ["asked"]],
    ["two presses of their own", [1, 1], ["asked", "removed"]],
    ["a press by key and then one by the pointer", [0, 1], ["asked", "removed"]],
    ["two presses by key", [0, 0], ["asked", "removed"]],
  ]) {
    const r = removal();
    for (const detail of details) press(r.at().firstElementChild, detail);
    assert.deepEqual(r.acted, want, name);
  }
});

test("a double click on one control, inside it or on itself, presses it twice", () => {
  const turned = [];
  const control = document.createElement("button");
  control.innerHTML = "<svg></svg><span>Bold</span>";
  control.addEventListener("click", (e) => turned.push(e.detail));
  document.body.replaceChildren(control);
  press(control.querySelector("svg"), 1);
  press(control.querySelector("span"), 2);
  press(control, 3);
  assert.deepEqual(turned, [1, 2, 3]);
  // The default action too: a box ticked by a double click is ticked twice.
  const box = document.createElement("input");
  box.type = "checkbox";
  document.body.replaceChildren(box);
  press(box, 1);
  press(box, 2);
  assert.equal(box.checked, false);
});

test("a later press held back, down and click, reaches none of the page's handlers and does nothing by default", () => {
  const r = removal();
  const seen = [];
  const note = (e) => seen.push(`${e.type} ${e.detail}`);
  document.addEventListener("mousedown", note);
  document.addEventListener("click", note);
  const down = (el, detail) => {
    const e = new window.MouseEvent("mousedown", { bubbles: true, cancelable: true, detail });
    el.dispatchEvent(e);
    return e;
  };
  assert.equal(down(r.at(), 1).defaultPrevented, false);
  press(r.at(), 1);
  // The second press down would focus the question's Remove, where Enter presses it.
  assert.equal(down(r.at(), 2).defaultPrevented, true);
  const late = new window.MouseEvent("click", { bubbles: true, cancelable: true, detail: 2 });
  r.at().dispatchEvent(late);
  assert.equal(late.defaultPrevented, true);
  assert.deepEqual(seen, ["mousedown 1", "click 1"], "a held press reached the document");
  assert.deepEqual(r.acted, ["asked"]);
  document.removeEventListener("mousedown", note);
  document.removeEventListener("click", note);
});

test("a held Enter or Space acts once, and goes on repeating only where its first press typed", () => {
  // Each case: the element, how its own handler takes the key, the key and
  // its modifiers, and how many of a press and its three repeats reach it.
  const field = (tag, attrs = {}) => () => {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    return el;
  };
  const takes = (e) => e.preventDefault();
  const leaves = () => {};
  for (const [name, make, handler, init, reached] of [
    ["Enter on a button", field("button"), leaves, { key: "Enter" }, 1],
    ["Enter in a form's field that acts on it", field("input"), takes, { key: "Enter" }, 1],
    ["Space on a row that takes it as a press", field("div", { role: "button", tabindex: "0" }), takes, { key: " " }, 1],
    ["Space on a box", field("input", { type: "checkbox" }), leaves, { key: " " }, 1],
    ["Ctrl+Enter in a text area that sends on it", field("textarea"), leaves, { key: "Enter", ctrlKey: true }, 1],
    ["Enter in a text area that sends on it", field("textarea"), takes, { key: "Enter" }, 1],
    ["Enter in a text area, typing lines", field("textarea"), leaves, { key: "Enter" }, 4],
    ["Shift+Enter in a text area, typing lines", field("textarea"), leaves, { key: "Enter", shiftKey: true }, 4],
    ["Enter in an editable text", field("div", { contenteditable: "true" }), leaves, { key: "Enter" }, 4],
    ["Space in a text field, typing spaces", field("input", { type: "text" }), leaves, { key: " " }, 4],
    ["a letter held on a button", field("button"), leaves, { key: "a" }, 4],
  ]) {
    const el = make();
    let seen = 0;
    const prevented = [];
    el.addEventListener("keydown", (e) => { seen += 1; handler(e); });
    document.body.replaceChildren(el);
    for (const repeat of [false, true, true, true]) {
      const e = new window.KeyboardEvent("keydown", { ...init, repeat, bubbles: true, cancelable: true });
      el.dispatchEvent(e);
      prevented.push(e.defaultPrevented);
    }
    assert.equal(seen, reached, name);
    // A repeat held back does nothing by default either (a button's Enter clicks it).
    if (reached === 1) assert.deepEqual(prevented.slice(1), [true, true, true], name);
    else if (handler === leaves) assert.deepEqual(prevented, [false, false, false, false], name);
  }
});

test("Enter pressed again after it was let go acts again, on the control a held one acted on once", () => {
  const button = document.createElement("button");
  let acted = 0;
  button.addEventListener("keydown", () => { acted += 1; });
  document.body.replaceChildren(button);
  for (const repeat of [false, true, false, true, true, false])
    button.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Enter", repeat, bubbles: true, cancelable: true }));
  assert.equal(acted, 3);
});
