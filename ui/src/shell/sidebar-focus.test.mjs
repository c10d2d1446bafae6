// node --test: the rail, the drawer and the screen bar drawn by Preact in a
// DOM (jsdom), with the page's frames held back while its timers run, as on
// a loaded machine where the next frame comes late: the sidebar's hide, the
// bar's show button and Escape in the drawer give the focus to the control
// that brings the sidebar back, or takes it away, on that frame only when
// the person has gone nowhere since. The rail stays on the page and turns
// inert, and the page keeps its focused element as the active one past that
// frame: a focus held inside it counts as nowhere.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, until } from "../test-support/bundle.mjs";
import { holdFrames } from "../test-support/held-frames.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM('<!doctype html><html lang="en"><body><input id="elsewhere" aria-label="Search"><div id="root"></div></body></html>',
  { pretendToBeVisual: true, url: "https://tolvar.localhost/#/memory" });
const { window } = dom;
window.webkit = {
  messageHandlers: { tolvar: { postMessage: async ({ cmd }) => JSON.stringify({ err: `Command ${cmd} not found` }) } },
};
useWindowAsPage(window);

const frames = holdFrames(window);
const runFrames = frames.run;

const v = await importBundled(`
  export { render, h, options } from "preact";
  export { Rail, ScreenBar } from "./shell.jsx";
  export { layout, railCollapsed, drawerOpen, detailsSuppressed } from "../state/layout.js";
  export { route } from "./router.js";
`, here);

// Preact's effects run on a timer of their own, so only the page's frames are held.
v.options.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const root = window.document.getElementById("root");
const doc = window.document;
const q = (selector) => doc.querySelector(selector);
const focused = () => doc.activeElement;
const shown = (el) => el?.outerHTML.slice(0, 60) ?? "nothing";
const elsewhere = () => doc.getElementById("elsewhere");
const byTestId = (id) => () => q(`[data-testid=${id}]`);
const press = (id) => { q(`[data-testid=${id}]`).focus(); q(`[data-testid=${id}]`).click(); };
const escape = () => doc.activeElement.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));

// How each begins, what the person does, when it is over, and where the focus belongs.
const MOVES = [
  ["Hide in the sidebar", "rail", { collapsed: false }, () => press("rail-collapse"),
    () => q("[data-testid=rail]").hasAttribute("inert"), byTestId("rail-expand")],
  ["Sidebar in the screen bar, the bar gone with it", "rail", { collapsed: true, view: "settings" }, () => press("rail-expand"),
    () => !q("[data-testid=rail]").hasAttribute("inert"), byTestId("rail-collapse")],
  ["Sidebar in the screen bar, the bar kept for its details button", "rail", { collapsed: true, view: "memory" }, () => press("rail-expand"),
    () => !q("[data-testid=rail]").hasAttribute("inert"), byTestId("rail-collapse")],
  ["Escape in the drawer", "drawer", { open: true }, () => escape(),
    () => q("[data-testid=rail]").hasAttribute("inert"), byTestId("nav-toggle")],
];

test("the sidebar's hide and show and Escape in the drawer give the focus on the late frame only when the person went nowhere", async () => {
  for (const [how, chrome, { collapsed = false, open = false, view = "memory" }, act, over, want] of MOVES) {
    for (const [goTo, wanted] of [[null, want], [elsewhere, elsewhere]]) {
      v.render(null, root);
      runFrames();
      doc.activeElement?.blur();
      v.layout.value = { width: chrome === "rail" ? "desktop" : "tablet", chrome, coarse: false, compact: false, portraitTouch: false };
      v.route.value = { view, param: null };
      v.detailsSuppressed.value = false;
      v.railCollapsed.value = collapsed;
      v.drawerOpen.value = open;
      v.render(v.h("div", null, v.h(v.ScreenBar, {}), v.h(v.Rail, {})), root);
      await until(() => q("[data-testid=rail]"), `${how}: drawn`);
      if (chrome === "drawer") {
        // The opened drawer focuses its first control.
        await until(() => q("[data-testid=rail]").contains(focused()), `${how}: the drawer holds the focus`);
      }
      runFrames();
      act();
      await until(over, `${how}: done`);
      goTo?.().focus();
      runFrames();
      assert.ok(focused() === wanted(), `${how}, then ${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
    }
  }
  v.render(null, root);
});
