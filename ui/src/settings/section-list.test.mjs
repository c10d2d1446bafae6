// node --test: the settings screen's section list across closes and opens of
// the screen: each open shows every offered row once, in the list's place
// after the search, with the mark on the open section only, and a search
// typed after a reopen still narrows the rows.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage } from "../test-support/bundle.mjs";

const src = new URL("..", import.meta.url).pathname;

const dom = new JSDOM('<!doctype html><html lang="en"><body><div id="root"></div></body></html>', { url: "http://localhost/" });
const w = dom.window;
useWindowAsPage(w);
w.webkit = { messageHandlers: { tolvar: { postMessage: async ({ cmd }) => JSON.stringify({ err: `Command ${cmd} not found` }) } } };

const m = await importBundled(
  'export { SettingsScreen } from "./settings/settings-screen.jsx"; export { visibleGroups } from "./settings/sections.js";'
  + ' export { env } from "./settings/settings-screen.jsx"; export { render, h } from "preact"; export { act } from "preact/test-utils";',
  src);
const root = w.document.getElementById("root");

async function open(param) {
  await m.act(() => m.render(m.h(m.SettingsScreen, { route: { view: "settings", param } }), root));
}
async function close() {
  await m.act(() => m.render(m.h("div", null), root));
}
const rows = () => [...root.querySelectorAll("[data-testid^=settings-row-]")];
const offered = () => m.visibleGroups(m.env()).flatMap((g) => g.rows.map((r) => `settings-row-${r.id}`));

test("each open of the screen shows the list whole, in its place, marked for the open section", async () => {
  const want = offered();
  assert.ok(want.length > 10);
  for (const section of ["general", "personalize", "general", "about", "privacy"]) {
    await open(section);
    const lists = root.querySelectorAll("[data-testid=settings-list]");
    assert.equal(lists.length, 1, `${section}: one list`);
    const column = root.querySelector(".settings-list-column");
    assert.ok(column.contains(lists[0]), `${section}: the list is in the list column`);
    const search = column.querySelector("[data-testid=settings-search]");
    assert.ok(search.compareDocumentPosition(lists[0]) & w.Node.DOCUMENT_POSITION_FOLLOWING, `${section}: the list follows the search`);
    assert.equal(lists[0].getAttribute("aria-label"), "Settings sections");
    assert.deepEqual(rows().map((r) => r.dataset.testid), want, `${section}: every offered row once, in order`);
    assert.deepEqual(rows().filter((r) => r.getAttribute("aria-current") === "page").map((r) => r.dataset.section), [section]);
    await close();
    assert.equal(rows().length, 0, "a closed screen leaves no rows");
  }
});

test("a search typed after a reopen narrows the rows, and clearing it brings them back", async () => {
  await open("general");
  await close();
  await open("appearance");
  const search = root.querySelector("[data-testid=settings-search]");
  await m.act(() => {
    search.value = "privacy";
    search.dispatchEvent(new w.Event("input", { bubbles: true }));
  });
  const narrowed = rows().map((r) => r.dataset.testid);
  assert.ok(narrowed.length > 0 && narrowed.length < offered().length, `narrowed to ${narrowed}`);
  assert.ok(narrowed.includes("settings-row-privacy"));
  await m.act(() => {
    search.value = "";
    search.dispatchEvent(new w.Event("input", { bubbles: true }));
  });
  assert.deepEqual(rows().map((r) => r.dataset.testid), offered());
  await close();
});
