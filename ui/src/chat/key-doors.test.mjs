// node --test: in a DOM (jsdom), every button that reads a field just
// typed into, pressed by the pointer, acts only once the window's key fence
// is in, and then on the whole text, keys that came in after the press
// included; the press leaves the keyboard in the field; a press by key goes
// at once; a double click acts once.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, settle, until } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>", { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
// What the page asked the app for; the key fence is put at once, and its
// key handed to the page only when the test says.
const calls = [];
let fences = 0;
window.webkit = {
  messageHandlers: {
    tolvar: {
      postMessage: async (m) => {
        if (m.cmd === "plugin:window|key_fence") {
          fences += 1;
          return JSON.stringify({ ok: true });
        }
        calls.push(m);
        if (m.cmd === "chat_set_folder") return JSON.stringify({ ok: { id: m.args.threadId, folder: m.args.folder } });
        if (m.cmd === "local_api_keys_list") return JSON.stringify({ ok: [] });
        if (m.cmd === "quick_ask_state") return JSON.stringify({ ok: { threadId: null, messages: [], noModel: false } });
        return JSON.stringify({ ok: null });
      },
    },
  },
};
useWindowAsPage(window);

const v = await importBundled(`
  export { render, h } from "preact";
  export { signal } from "@preact/signals";
  export { FolderBox } from "./thread-tags.jsx";
  export { AttachTray } from "./plus-menu.jsx";
  export { QuickAsk } from "../quick-ask/quick-ask.jsx";
  export { RememberSheet } from "../memory/remember-sheet.jsx";
  export { createMemoryStore } from "../memory/memory-store.js";
  export { KeysBlock, developerKeysStore } from "../settings/developer-keys.jsx";
`, here);

const $ = (id) => window.document.querySelector(`[data-testid=${id}]`);
const type = (el, value) => {
  el.value = value;
  el.dispatchEvent(new window.Event("input", { bubbles: true }));
};
const press = (el, detail) => el.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true, detail }));
const fenceKey = () => {
  window.dispatchEvent(new window.KeyboardEvent("keydown", { key: "F20", bubbles: true, cancelable: true }));
  window.dispatchEvent(new window.KeyboardEvent("keyup", { key: "F20", bubbles: true, cancelable: true }));
};

const attached = [];
const tray = { openThreadId: v.signal("t1"), attachFile: async (file) => { attached.push(file); return { ok: true }; } };
const plus = { current: null };
const remembered = [];
const memory = v.createMemoryStore({
  call: async (cmd, args) => {
    if (cmd === "memory_check_chit_chat") remembered.push(args.content);
    return false;
  },
});

// Each door: how it is drawn, the field and button, and the text it acted
// on (null while it has not acted).
const doors = [
  {
    name: "the folder box's New folder",
    draw: async () => {
      v.render(v.h(v.FolderBox, { thread: { id: "t1", folder: null }, onClose: () => {} }), root());
      await settle();
      press($("folder-new"), 1);
      await until(() => $("folder-name"), "the name field");
    },
    field: "folder-name", button: "folder-new",
    acted: () => calls.filter((c) => c.cmd === "chat_set_folder").map((c) => c.args.folder),
  },
  {
    name: "the attach tray's Attach",
    draw: async () => {
      v.render(v.h(v.AttachTray, { store: tray, onClose: () => {}, onPaste: () => {}, plus }), root());
      await settle();
    },
    field: "attach-path", button: "attach-path-go",
    acted: () => attached,
  },
  {
    name: "the quick-ask window's Ask",
    draw: async () => {
      v.render(v.h(v.QuickAsk, {}), root());
      await until(() => calls.some((c) => c.cmd === "quick_ask_state"), "the window's state");
      await settle();
      // The window is one for the page: the question asked before is stopped.
      $("quick-ask-stop")?.click();
      await until(() => $("quick-ask-ask"), "the Ask button");
    },
    field: "quick-ask-field", button: "quick-ask-ask",
    acted: () => calls.filter((c) => c.cmd === "quick_ask_ask").map((c) => c.args.text),
  },
  {
    name: "the remember sheet's Save",
    draw: async () => {
      memory.closeRemember();
      memory.openRemember();
      v.render(v.h(v.RememberSheet, { s: memory }), root());
      await until(() => $("remember-text"), "the sheet");
    },
    field: "remember-text", button: "remember-save",
    acted: () => remembered,
  },
  {
    name: "the local API's Make key",
    draw: async () => {
      v.render(v.h(v.KeysBlock, { sharing: true, usable: true }), root());
      await v.developerKeysStore().load();
      await until(() => $("key-name") && $("key-make") && !$("key-make").disabled, "the key form");
    },
    field: "key-name", button: "key-make",
    acted: () => calls.filter((c) => c.cmd === "local_api_key_create").map((c) => c.args.name),
  },
];

const root = () => window.document.getElementById("root");
const reset = () => {
  v.render(null, root());
  calls.length = 0;
  attached.length = 0;
  remembered.length = 0;
};

for (const door of doors) {
  test(`${door.name} pressed by pointer waits for the keys typed before the press`, async () => {
    reset();
    await door.draw();
    type($(door.field), "Proj");
    await settle();
    // The press leaves the keyboard in the field, where the keys still to come belong.
    $(door.field).focus();
    const down = new window.MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, detail: 1 });
    $(door.button).dispatchEvent(down);
    assert.equal(down.defaultPrevented, true, "the press takes the keyboard from the field");
    const asked = fences;
    press($(door.button), 1);
    // A second press of a double click while the first still waits.
    press($(door.button), 2);
    await settle();
    assert.equal(fences, asked + 1, "the press asked for one fence");
    assert.deepEqual(door.acted(), [], "it acted before the keys typed before it were in");
    // The rest of the keys, typed before the press, come in after it.
    type($(door.field), "Projects");
    await settle();
    assert.deepEqual(door.acted(), []);
    fenceKey();
    await until(() => door.acted().length > 0, "the door to act");
    await settle();
    assert.deepEqual(door.acted(), ["Projects"], "it acted once, on the whole text");
  });

  test(`${door.name} pressed by key goes at once`, async () => {
    reset();
    await door.draw();
    type($(door.field), "Notes");
    await settle();
    const asked = fences;
    press($(door.button), 0);
    await until(() => door.acted().length > 0, "the door to act");
    assert.equal(fences, asked, "a press by key asked for a fence");
    assert.deepEqual(door.acted(), ["Notes"]);
  });
}
