// node --test: a section that reads something when it opens asks for it as
// it is drawn, and its answers are drawn in the same turn, before any frame
// or timer of the page runs: an answer that waits for an effect after the
// first paint costs a second frame.
import test from "node:test";
import assert from "node:assert/strict";
import { bundleText } from "../test-support/bundle.mjs";
import { JSDOM } from "jsdom";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const src = new URL("..", import.meta.url).pathname;

// The section pane and its stores as the page bundles them; each page gets its own copy.
const folder = mkdtempSync(join(tmpdir(), "tolvar-section-open-"));
const bundle = join(folder, "pane.mjs");
writeFileSync(bundle, await bundleText('export { SectionPane, readSectionsAhead } from "./settings/section-pane.jsx"; export { render, h } from "preact";', src));
test.after(() => rmSync(folder, { recursive: true, force: true }));

let pages = 0;

// A fresh window made the page's globals.
function newWindow() {
  const dom = new JSDOM('<!doctype html><html lang="en"><body><div id="root"></div></body></html>', { url: "http://localhost/" });
  const w = dom.window;
  for (const k of ["window", "document", "navigator", "HTMLElement", "Node", "Event", "CustomEvent", "localStorage", "MutationObserver"]) {
    Object.defineProperty(globalThis, k, { value: k === "window" ? w : w[k], configurable: true, writable: true });
  }
  return w;
}

// The section drawn over a bridge that answers at once; frames are held
// back, and only the drawing's own turn and its promises have run when this
// returns.
async function open(section, answers) {
  const w = newWindow();
  const held = [];
  globalThis.requestAnimationFrame = (fn) => { held.push(fn); return held.length; };
  globalThis.cancelAnimationFrame = () => {};
  const calls = [];
  w.webkit = {
    messageHandlers: {
      tolvar: {
        postMessage: async ({ cmd }) => {
          calls.push(cmd);
          return JSON.stringify(cmd in answers ? { ok: answers[cmd] } : { err: `Command ${cmd} not found` });
        },
      },
    },
  };
  const m = await import(`${pathToFileURL(bundle).href}?page=${++pages}`);
  const root = w.document.getElementById("root");
  m.render(m.h(m.SectionPane, { section }), root);
  // Promises only: no timer or frame can run in these turns.
  for (let i = 0; i < 50; i++) await Promise.resolve();
  return { root, calls, close: () => m.render(null, root) };
}

const text = (root, id) => root.querySelector(`[data-testid="${id}"]`)?.textContent ?? "";

// section, what it must have asked for, the answers, and what shows them.
const CASES = [
  ["advanced", ["logs_list"], { logs_list: { lines: ["Gate · model_download allowed"] }, settings_storage_protection_get: false },
    (root) => assert.match(text(root, "app-logs-lines"), /Gate · model_download allowed/)],
  ["developer", ["local_api_status", "local_api_keys_list", "models_installed", "webhooks_list"],
    { local_api_status: { running: true, port: 4321, address: "http://127.0.0.1:4321/v1" }, local_api_keys_list: [],
      models_installed: [{ id: "qwen-small", name: "Qwen small" }], webhooks_list: [] },
    (root) => {
      assert.equal(text(root, "local-api-address-openai"), "http://127.0.0.1:4321/v1");
      assert.match(text(root, "developer-models"), /qwen-small/);
    }],
  ["privacy", ["tools_action_log_list"], { tools_action_log_list: [] },
    (root) => {
      assert.ok(root.querySelector("[data-testid=tool-log-empty]"));
      assert.equal(root.querySelector("[data-testid=tool-log-loading]"), null);
    }],
  ["performance", ["heat_state", "models_installed"], { heat_state: "serious", models_installed: [], models_hardware: null },
    (root) => assert.equal(text(root, "perf-heat-level"), "Warm")],
  ["about", ["feedback_device_label"], { feedback_device_label: "quiet-otter-12" },
    (root) => assert.match(root.textContent, /quiet-otter-12/)],
  ["recovery", ["feedback_device_label", "settings_storage_protection_get"], { feedback_device_label: "quiet-otter-12", settings_storage_protection_get: false },
    (root) => assert.match(root.textContent, /quiet-otter-12/)],
];

for (const [section, asked, answers, shows] of CASES) {
  test(`${section}: asked for as it is drawn and answered before the next frame`, async () => {
    const { root, calls, close } = await open(section, answers);
    try {
      for (const cmd of asked) assert.ok(calls.includes(cmd), `${cmd} was not asked for before the next frame (asked: ${calls.join(", ")})`);
      shows(root);
    } finally {
      close();
    }
  });
}

// The page as one window: sections opened one after another over the same
// stores, with a bridge that answers at once or holds its answers until
// released.
async function page() {
  const w = newWindow();
  globalThis.requestAnimationFrame = () => 0;
  globalThis.cancelAnimationFrame = () => {};
  const held = [];
  const bridge = { answers: {}, hold: false, calls: [], release: () => { for (const go of held.splice(0)) go(); } };
  w.webkit = {
    messageHandlers: {
      tolvar: {
        postMessage: ({ cmd }) => {
          bridge.calls.push(cmd);
          const reply = () => JSON.stringify(cmd in bridge.answers ? { ok: bridge.answers[cmd] } : { err: `Command ${cmd} not found` });
          return bridge.hold ? new Promise((resolve) => held.push(() => resolve(reply()))) : Promise.resolve(reply());
        },
      },
    },
  };
  const m = await import(`${pathToFileURL(bundle).href}?page=${++pages}`);
  const root = w.document.getElementById("root");
  const settle = async () => { for (let i = 0; i < 50; i++) await Promise.resolve(); };
  return { m, root, bridge, settle, show: async (section) => { m.render(m.h(m.SectionPane, { section }), root); await settle(); } };
}

const LINE = "Gate · model_download allowed";
const ROW = { id: "a1", title: "Wrote notes.txt", summary: "Saved a file", status: "done", createdMs: 1_700_000_000_000, effect: "write", approvedBy: "person", arguments: "{}" };
const HOOK = { id: "h1", name: "Notify", url: "https://hooks.example/x", events: ["reminder_due"] };
const KEPT = {
  logs_list: { lines: [LINE] }, settings_storage_protection_get: false, tools_action_log_list: [ROW],
  local_api_status: { running: true, port: 4321, address: "http://127.0.0.1:4321/v1" }, local_api_keys_list: [],
  models_installed: [{ id: "qwen-small", name: "Qwen small" }], webhooks_list: { webhooks: [HOOK], max: 20 },
};

// section, and what its first drawing must hold before any reply of this open.
const FIRST_DRAWN = [
  ["advanced", (root) => assert.match(text(root, "app-logs-lines"), new RegExp(LINE))],
  ["privacy", (root) => {
    assert.equal(root.querySelectorAll("[data-testid=tool-log-row]").length, 1);
    assert.equal(root.querySelector("[data-testid=tool-log-loading]"), null);
  }],
  ["developer", (root) => {
    assert.match(text(root, "developer-models"), /qwen-small/);
    assert.equal(text(root, "local-api-address-openai"), "http://127.0.0.1:4321/v1");
    assert.ok(root.querySelector("[data-testid=webhook-h1]"), "the webhook read before is drawn");
  }],
];

test("what the settings screen read ahead, or an earlier open read, is drawn before the open's own reads answer, which then change nothing", async () => {
  for (const ahead of [true, false]) {
    for (const [section, shows] of FIRST_DRAWN) {
      const { m, root, bridge, settle, show } = await page();
      bridge.answers = KEPT;
      if (ahead) {
        m.readSectionsAhead();
        await settle();
      } else {
        await show(section);
        m.render(null, root);
      }
      bridge.hold = true;
      bridge.calls = [];
      await show(section);
      try {
        shows(root);
        assert.ok(bridge.calls.length > 0, `${section} reads again as it opens`);
        const seen = [];
        const watch = new MutationObserver((records) => seen.push(...records));
        watch.observe(root, { childList: true, subtree: true, characterData: true });
        bridge.release();
        await settle();
        watch.disconnect();
        assert.deepEqual(seen.map((r) => r.target.textContent), [], `${section}: the same answers draw nothing again`);
      } finally {
        m.render(null, root);
      }
    }
  }
});

test("an open's read that answers something new is drawn", async () => {
  const { m, root, bridge, show } = await page();
  bridge.answers = KEPT;
  await show("advanced");
  m.render(null, root);
  bridge.answers = { ...KEPT, logs_list: { lines: ["Engine · loaded", LINE] } };
  await show("advanced");
  assert.match(text(root, "app-logs-lines"), /Engine · loaded/);
  m.render(null, root);
});
