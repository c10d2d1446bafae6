// node --test: the chat's bar drawn by Preact in a DOM (jsdom) beside a
// stand-in for the sidebar's hide button, with the page's frames held back
// while its timers run, as on a loaded machine where the next frame comes
// late: Sidebar, pressed while the sidebar is hidden, gives the focus to its
// hide button on that frame only when the person has gone nowhere since.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, until } from "../test-support/bundle.mjs";
import { holdFrames } from "../test-support/held-frames.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM('<!doctype html><html lang="en"><body><input id="elsewhere" aria-label="Search"><button data-testid="rail-collapse">Hide</button><div id="root"></div></body></html>',
  { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
window.webkit = {
  messageHandlers: { tolvar: { postMessage: async ({ cmd }) => JSON.stringify({ err: `Command ${cmd} not found` }) } },
};
useWindowAsPage(window);

const frames = holdFrames(window);
const runFrames = frames.run;

const v = await importBundled(`
  export { render, h } from "preact";
  export { ChatBar } from "./chat-bar.jsx";
  export { chatStore } from "./chat-app.js";
  export { railCollapsed } from "../state/layout.js";
`, here);

const root = window.document.getElementById("root");
const doc = window.document;
const q = (selector) => doc.querySelector(selector);
const focused = () => doc.activeElement;
const shown = (el) => el?.outerHTML.slice(0, 60) ?? "nothing";
const hide = () => q("[data-testid=rail-collapse]");
const elsewhere = () => doc.getElementById("elsewhere");

test("Sidebar in the chat's bar gives the focus to the sidebar on the late frame only when the person went nowhere", async () => {
  for (const [goTo, want] of [[null, hide], [elsewhere, elsewhere]]) {
    v.render(null, root);
    runFrames();
    doc.activeElement?.blur();
    v.railCollapsed.value = true;
    v.render(v.h(v.ChatBar, { store: v.chatStore() }), root);
    await until(() => q("[data-testid=chat-bar-sidebar]"), "Sidebar in the bar");
    q("[data-testid=chat-bar-sidebar]").focus();
    q("[data-testid=chat-bar-sidebar]").click();
    await until(() => !q("[data-testid=chat-bar-sidebar]"), "the sidebar shown");
    goTo?.().focus();
    runFrames();
    assert.ok(focused() === want(), `${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
  }
  v.render(null, root);
});
