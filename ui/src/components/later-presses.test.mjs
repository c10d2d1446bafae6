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
