// node --test: the APIs and tool servers sections drawn by Preact in a DOM
// (jsdom) over a bridge whose removals answer when the test lets them, with
// the page's frames held back while its timers run, as on a loaded machine:
// a removed row gives the focus to the page's main region on the frame
// after the removal only when the person has gone nowhere meanwhile.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, until, answerFromTable } from "../test-support/bundle.mjs";
import { holdFrames } from "../test-support/held-frames.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM('<!doctype html><html lang="en"><body><input id="elsewhere" aria-label="Search"><main id="main-region" tabindex="-1"><div id="root"></div></main></body></html>',
  { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
const ANSWERS = {
  apis_list: { apis: [{ id: "a1", name: "Weather", host: "weather.example", operations: [] }] },
  mcp_servers_list: { servers: [{ id: "s1", name: "Files", host: "127.0.0.1", tools: [] }], keychain: true },
};
// A removal waits here until the test lets it answer.
let answer = null;
answerFromTable(window, ANSWERS, {
  onCall: async ({ cmd }) => {
    if (cmd === "api_delete" || cmd === "mcp_server_remove") await new Promise((go) => { answer = go; });
  },
  missing: () => ({ ok: null }),
});
useWindowAsPage(window);

const frames = holdFrames(window);
const runFrames = frames.run;

const v = await importBundled(`
  export { render, h, options } from "preact";
  export { ApisSection } from "./apis-section.jsx";
  export { ToolServersSection } from "./tool-servers-section.jsx";
`, here);

// Preact's effects run on a timer of their own, so only the page's frames are held.
v.options.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const root = window.document.getElementById("root");
const doc = window.document;
const q = (selector) => doc.querySelector(selector);
const focused = () => doc.activeElement;
const shown = (el) => el?.outerHTML.slice(0, 60) ?? "nothing";
const main = () => doc.getElementById("main-region");
const elsewhere = () => doc.getElementById("elsewhere");

// Each section, its row, and the buttons that ask and confirm its removal.
const SECTIONS = [
  ["an API", () => v.h(v.ApisSection, {}), "api-a1", "api-remove", "api-remove-yes"],
  ["a tool server", () => v.h(v.ToolServersSection, {}), "mcp-server-s1", "mcp-remove", "mcp-remove-yes"],
];

test("a removed row gives the focus to the main region on the late frame only when the person went nowhere", async () => {
  for (const [what, section, row, ask, yes] of SECTIONS) {
    for (const [goTo, want] of [[null, main], [elsewhere, elsewhere]]) {
      v.render(null, root);
      runFrames();
      doc.activeElement?.blur();
      answer = null;
      v.render(section(), root);
      await until(() => q(`[data-testid=${ask}]`), `${what}: the row drawn`);
      q(`[data-testid=${ask}]`).click();
      await until(() => q(`[data-testid=${yes}]`), `${what}: the question`);
      q(`[data-testid=${yes}]`).focus();
      q(`[data-testid=${yes}]`).click();
      await until(() => answer, `${what}: the removal asked for`);
      goTo?.().focus();
      answer();
      await until(() => !q(`[data-testid=${row}]`) && frames.waiting(), `${what}: the row gone and its focus's frame asked for`);
      runFrames();
      assert.ok(focused() === want(), `${what}, then ${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
    }
  }
  v.render(null, root);
});
