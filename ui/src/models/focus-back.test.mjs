// node --test: a library row, the model settings page, the hub search and
// the memory model's remove question drawn by Preact in a DOM (jsdom) over
// a bridge that answers at once, with the page's frames held back while its
// timers run, as on a loaded machine where the next frame comes late: the
// focus a close gives back on that frame never takes it from a field the
// person has gone to since, and still comes when the person has gone nowhere.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, until, answerFromTable } from "../test-support/bundle.mjs";
import { holdFrames } from "../test-support/held-frames.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM('<!doctype html><html lang="en"><body><input id="elsewhere" aria-label="Search"><button id="opener">Settings</button><div id="root"></div></body></html>',
  { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
const MODEL = { id: "m1", name: "Model one", file: "m1.gguf", sizeBytes: 1000, ctxTrain: 4096, fit: "fits", canRename: true, canDelete: true };
const ANSWERS = {
  models_installed: [MODEL], models_unusable: [], models_settings_get: {},
  memory_search_model_status: { state: "ready", installed: true, name: "Memory search", summary: "Finds memories by meaning." },
};
answerFromTable(window, ANSWERS);
useWindowAsPage(window);
// jsdom has no CSS.escape; the web view's is this one for the plain ids here.
globalThis.CSS = { escape: (text) => String(text).replace(/["\\]/g, "\\$&") };

const frames = holdFrames(window);
const runFrames = frames.run;

const v = await importBundled(`
  export { render, h } from "preact";
  export { LibraryRow } from "./library-tab.jsx";
  export { ModelSettingsPage, openModelSettings } from "./model-settings-page.jsx";
  export { modelsStore, modelSettings, hub } from "./stores.js";
  export { HubTrigger, HubSearchScreen } from "./hub-search.jsx";
  export { CompanionSections } from "./companions.jsx";
`, here);

const root = window.document.getElementById("root");
const doc = window.document;
const q = (selector) => doc.querySelector(selector);
const focused = () => doc.activeElement;
const shown = (el) => el?.outerHTML.slice(0, 60) ?? "nothing";
const key = (el, name) => el.dispatchEvent(new window.KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
const more = () => q('[data-more="m1"]');
const elsewhere = () => doc.getElementById("elsewhere");

async function freshRow() {
  v.render(null, root);
  runFrames();
  doc.activeElement?.blur();
  await v.modelsStore().loadInstalled();
  v.render(v.h("ul", null, v.h(v.LibraryRow, { model: v.modelsStore().model("m1") })), root);
  await until(more, "the row drawn");
}

// Ways a row's menu, rename or delete question closes and gives the focus
// back to its "⋯" button.
const CLOSES = {
  "Escape in the menu": async () => {
    more().click();
    await until(() => focused()?.closest?.("[data-testid=library-menu]"), "the menu's first choice focused");
    key(focused(), "Escape");
  },
  "Escape in the rename field": async () => {
    v.modelsStore().startRename("m1");
    await until(() => focused() === q("[data-testid=rename-input]"), "the rename field focused");
    key(focused(), "Escape");
  },
  "Cancel of the rename": async () => {
    v.modelsStore().startRename("m1");
    await until(() => q("[data-testid=rename-input]"), "the rename form");
    [...q("[data-testid=rename-form]").querySelectorAll("button")].find((b) => b.textContent === "Cancel").click();
  },
  "Keep in the delete question": async () => {
    v.modelsStore().confirmDelete.value = "m1";
    await until(() => q("[data-testid=delete-keep]"), "the delete question");
    q("[data-testid=delete-keep]").click();
  },
};
const closed = () => !q("[data-testid=library-menu], [data-testid=rename-form], [data-testid=delete-confirm]");

test("a library row's close gives the focus back on the late frame only when the person went nowhere", async () => {
  // Where the person goes before the frame (or nowhere), and where the focus must be after it.
  for (const [goTo, want] of [[null, more], [elsewhere, elsewhere]]) {
    for (const [how, close] of Object.entries(CLOSES)) {
      await freshRow();
      await close();
      await until(closed, `${how}: closed`);
      goTo?.().focus();
      runFrames();
      assert.ok(focused() === want(), `${how}, then ${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
    }
  }
  v.render(null, root);
});

test("Back on the model settings page gives the focus to what opened it on the late frame only when the person went nowhere", async () => {
  const opener = () => doc.getElementById("opener");
  for (const [goTo, want] of [[null, opener], [elsewhere, elsewhere]]) {
    v.render(null, root);
    runFrames();
    await v.modelsStore().loadInstalled();
    opener().focus();
    v.openModelSettings("m1");
    v.render(v.h(v.ModelSettingsPage, {}), root);
    await until(() => q("[data-testid=ms-back]"), "the page drawn");
    q("[data-testid=ms-back]").focus();
    q("[data-testid=ms-back]").click();
    await until(() => !q("[data-testid=model-settings-page]"), "the page closed");
    goTo?.().focus();
    runFrames();
    assert.ok(focused() === want(), `${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
  }
  v.render(null, root);
});

// Ways out of the hub search and the memory model's remove question: how it
// is drawn and opened, the press that leaves it, and the button it gives the
// focus back to. The person may go elsewhere in the very next task after
// the press, before any timer of the page.
const HUB = () => q("[data-testid=hub-search-open]");
const REMOVE = () => q("[data-testid=memory-search-remove]");
const LEAVES = [
  ["Back from the hub search", async () => {
    const draw = () => v.render(v.hub.open.value ? v.h(v.HubSearchScreen, {}) : v.h(v.HubTrigger, {}), root);
    const stop = v.hub.open.subscribe(draw);
    HUB().click();
    await until(() => focused() === q("[data-testid=hub-search-input]"), "the hub search field focused");
    return stop;
  }, () => q("[data-testid=hub-search-back]").click(), HUB],
  ...["Keep", "Escape"].map((how) => [`${how} in the memory model's remove question`, async () => {
    v.render(v.h(v.CompanionSections, {}), root);
    await until(REMOVE, "the memory model's Remove");
    REMOVE().click();
    await until(() => focused()?.hasAttribute?.("data-keep"), "the question's Keep focused");
    return () => {};
  }, () => (how === "Keep" ? focused().click() : key(focused(), "Escape")), REMOVE]),
];

test("the hub search and the memory model's remove question give the focus back late only when the person went nowhere", async () => {
  for (const [how, open, leave, back] of LEAVES) {
    for (const [goTo, want] of [[null, back], [elsewhere, elsewhere]]) {
      v.render(null, root);
      runFrames();
      doc.activeElement?.blur();
      const done = await open();
      leave();
      goTo?.().focus();
      await until(back, `${how}: left`);
      done();
      runFrames();
      assert.ok(focused() === want(), `${how}, then ${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
    }
  }
  v.render(null, root);
});
