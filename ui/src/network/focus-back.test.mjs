// node --test: the network screen drawn by Preact in a DOM (jsdom) over a
// bridge that answers at once, with the page's frames held back while its
// timers run, as on a loaded machine where the next frame comes late: the
// focus that opening or closing a row's detail or the clear question moves
// on that frame never takes it from a field the person has gone to since.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, until, answerFromTable } from "../test-support/bundle.mjs";
import { holdFrames } from "../test-support/held-frames.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM('<!doctype html><html lang="en"><body><input id="elsewhere" aria-label="Search"><div id="root"></div></body></html>',
  { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
const AT = Date.UTC(2026, 11, 27, 12, 5);
const ROW = { id: 1, atMs: AT, host: "cdn.models.example", purpose: "update_check", category: "none", outcome: "allowed",
  bytesOut: 200, bytesIn: 1500, detail: null, sessionId: "s1", redirectHops: 0, confirmedText: null };
const ANSWERS = {
  network_summary: { connections: 1, bytesOut: 200, bytesIn: 1500, sessionId: "s1", recordsStartMs: AT - 86_400_000 },
  network_list: [ROW], network_prefs_get: { consentMode: "ask_once", recordsStartSeen: true, perPurpose: {} }, network_grants: [],
};
answerFromTable(window, ANSWERS, { missing: () => ({ ok: null }) });
useWindowAsPage(window);

const frames = holdFrames(window);
const runFrames = frames.run;

const v = await importBundled(`
  export { render, h, options } from "preact";
  export { NetworkScreen } from "./network-screen.jsx";
  export { networkStore } from "./stores.js";
`, here);

// Preact's effects run on a timer of their own, so only the page's frames are held.
v.options.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const root = window.document.getElementById("root");
const doc = window.document;
const q = (selector) => doc.querySelector(selector);
const focused = () => doc.activeElement;
const shown = (el) => el?.outerHTML.slice(0, 60) ?? "nothing";
const row = () => q("#net-row-1");
const detailClose = () => q("[data-testid=net-detail] button");
const elsewhere = () => doc.getElementById("elsewhere");

async function fresh() {
  v.render(null, root);
  runFrames();
  v.networkStore().selected.value = null;
  doc.activeElement?.blur();
  v.render(v.h(v.NetworkScreen, {}), root);
  await until(row, "the row drawn");
}

// Opens the row's detail as a press on the row does.
async function openDetail() {
  row().focus();
  row().click();
  await until(detailClose, "the detail drawn");
}

test("a row's detail takes the focus on the late frame only if it is still on the row", async () => {
  for (const [goTo, want] of [[null, detailClose], [elsewhere, elsewhere]]) {
    await fresh();
    await openDetail();
    goTo?.().focus();
    await until(() => frames.waiting(), "the detail's frame asked for");
    runFrames();
    assert.ok(focused() === want(), `${goTo ? "the search field" : "still the row"}: the focus is on ${shown(focused())}`);
  }
  v.render(null, root);
});

// Ways a detail or the clear question closes and gives the focus back, and to what.
const CLOSES = [
  ["Close in the detail", async () => { await openDetail(); runFrames(); detailClose().click(); }, row],
  ["Escape in the detail", async () => {
    await openDetail();
    runFrames();
    detailClose().dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
  }, row],
  ["Cancel of the clear question", async () => {
    v.networkStore().clearOpen.value = true;
    await until(() => q("[data-testid=net-clear-dialog]"), "the clear question");
    const cancel = [...q("[data-testid=net-clear-dialog]").querySelectorAll("button")].find((b) => b.textContent === "Cancel");
    cancel.focus();
    cancel.click();
  }, () => q("[data-testid=net-history-menu]")],
];

test("a closed detail or clear question gives the focus back on the late frame only when the person went nowhere", async () => {
  for (const [how, close, back] of CLOSES) {
    for (const [goTo, want] of [[null, back], [elsewhere, elsewhere]]) {
      await fresh();
      await close();
      await until(() => !q("[data-testid=net-detail], [data-testid=net-clear-dialog]"), `${how}: closed`);
      goTo?.().focus();
      runFrames();
      assert.ok(focused() === want(), `${how}, then ${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
    }
  }
  v.render(null, root);
});
