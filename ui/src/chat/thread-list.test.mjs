// node --test: the conversation list drawn by Preact in a DOM (jsdom) over a
// bridge that answers at once, with the page's frames held back while its
// timers run, as on a loaded machine where the next frame comes late: the
// focus a close gives back on that frame never takes it from a menu, an
// editor or a field the person has gone to since, and still comes when the
// person has gone nowhere.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, until, answerFromTable } from "../test-support/bundle.mjs";
import { holdFrames } from "../test-support/held-frames.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM('<!doctype html><html lang="en"><body><div id="root"></div></body></html>', { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
const THREADS = [
  { id: "t1", title: "Trip plans", updatedAt: Date.now(), tags: [] },
  { id: "t2", title: "Garden notes", updatedAt: Date.now() - 60_000, tags: [] },
];
const ANSWERS = { chat_threads_list: THREADS, chat_thread_delete: null };
answerFromTable(window, ANSWERS);
useWindowAsPage(window);

const frames = holdFrames(window);
const runFrames = frames.run;

const v = await importBundled(`
  export { render, h } from "preact";
  export { ThreadList } from "./thread-list.jsx";
  export { threadStore } from "./chat-app.js";
`, here);

const root = window.document.getElementById("root");
const doc = window.document;
const ROW = '[data-testid=thread-row][data-id="t1"]';
const q = (selector) => doc.querySelector(selector);
const inRow = (testid) => q(`${ROW} [data-testid=${testid}]`);
const focused = () => doc.activeElement;
const shown = (el) => el?.outerHTML.slice(0, 60) ?? "nothing";
const key = (el, name) => el.dispatchEvent(new window.KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));

async function fresh() {
  v.render(null, root);
  runFrames();
  await v.threadStore().refreshThreads();
  v.render(v.h(v.ThreadList, {}), root);
  await until(() => q(ROW), "the row drawn");
}

async function openMenu() {
  inRow("thread-actions").click();
  await until(() => focused()?.closest?.("[data-testid=thread-menu]"), "the menu's first choice focused");
}

// Opens a choice of the row's menu; true once the focus is where it puts it.
async function choose(choice, target) {
  await openMenu();
  if (choice) inRow(choice).click();
  await until(() => target() && focused() === target(), `${choice ?? "the menu"}: its place focused`);
}

// Ways a row closes and gives the focus back to its "⋯" button.
const CLOSES = {
  "Escape in the menu": async () => {
    await openMenu();
    key(focused(), "Escape");
  },
  "Escape in the tag editor": async () => {
    await choose("thread-tags", () => inRow("tag-input"));
    key(focused(), "Escape");
  },
  "Escape in the folder box": async () => {
    await choose("thread-folder", () => q(`${ROW} [data-testid=folder-box] button`));
    key(focused(), "Escape");
  },
  "Keep in the delete question": async () => {
    await choose("thread-delete", () => q(`${ROW} [data-testid=thread-confirm] button.btn-secondary`));
    focused().click();
  },
};
const closed = () => !q(`${ROW} :is([data-testid=thread-menu], [data-testid=tag-editor], [data-testid=folder-box], [data-testid=thread-confirm])`);

// What the row opens and where that puts the focus.
const OPENS = [
  [null, () => q(`${ROW} [data-testid=thread-menu] button`)],
  ["thread-tags", () => inRow("tag-input")],
  ["thread-folder", () => q(`${ROW} [data-testid=folder-box] button`)],
  ["thread-rename", () => q("[data-testid=thread-rename-input]")],
  ["thread-delete", () => q(`${ROW} [data-testid=thread-confirm] button.btn-secondary`)],
];

test("the menu or an editor opened before the frame after a close keeps the focus it took", async () => {
  for (const [how, close] of Object.entries(CLOSES)) {
    for (const [choice, target] of OPENS) {
      await fresh();
      await close();
      await until(closed, `${how}: closed`);
      await choose(choice, target);
      runFrames();
      assert.ok(focused() === target(), `${how}, then ${choice ?? "the menu"}: the late frame took the focus to ${shown(focused())}`);
    }
  }
  v.render(null, root);
});

test("with nothing opened since, the frame after a close gives the focus back to the row's button", async () => {
  for (const [how, close] of Object.entries(CLOSES)) {
    await fresh();
    await close();
    await until(closed, `${how}: closed`);
    runFrames();
    assert.ok(focused() === inRow("thread-actions"), `${how}: the focus is on ${shown(focused())}`);
  }
  v.render(null, root);
});

test("after a rename or a delete the late frame gives the focus back only when the person went nowhere", async () => {
  const search = () => q("[data-testid=thread-search]");
  const renameInput = () => q("[data-testid=thread-rename-input]");
  const confirm = () => q(`${ROW} [data-testid=thread-delete-confirm]`);
  // What ends the rename or the delete, then where the person goes (or
  // nowhere) before the frame, and where the focus must be after it.
  const CASES = [
    ["a rename ended with Enter", async () => key(renameInput(), "Enter"), null, () => inRow("thread-actions")],
    ["a rename left for the search field", async () => search().focus(), null, search],
    ["a delete", async () => confirm().click(), null, () => q('[data-testid=thread-row][data-id="t2"] [data-testid=thread-actions]')],
    ["a delete, then the search field", async () => confirm().click(), search, search],
  ];
  for (const [what, end, goTo, want] of CASES) {
    await fresh();
    if (what.includes("rename")) await choose("thread-rename", renameInput);
    else await choose("thread-delete", () => q(`${ROW} [data-testid=thread-confirm] button.btn-secondary`));
    await end();
    await until(() => !renameInput() && !q("[data-testid=thread-confirm]"), `${what}: over`);
    if (what.includes("delete")) await until(() => !q(ROW), `${what}: the row gone`);
    goTo?.().focus();
    runFrames();
    assert.ok(focused() === want(), `${what}: the focus is on ${shown(focused())}`);
  }
  v.render(null, root);
});
