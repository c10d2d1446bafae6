// node --test: the Sharing section drawn in a DOM over a scripted bridge:
// nothing to press in a build without the commands, the status and rows, the
// pairing card whose QR code reads back as the offer's text, a wrong code's
// sentence, and the sync section's states with its re-read on the app event.
import test from "node:test";
import assert from "node:assert/strict";
import { bundleText } from "../test-support/bundle.mjs";
import { JSDOM } from "jsdom";
import jsQR from "jsqr";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const src = new URL("..", import.meta.url).pathname;
const ID = "ab12cd34".repeat(8);
const PAYLOAD = `tolvar-link/1|ABCD-EFGH-JKMN|${ID}|192.168.1.4:41000`;

// The section and its stores as the page bundles them; each page gets its own copy.
const folder = mkdtempSync(join(tmpdir(), "tolvar-sharing-"));
const bundle = join(folder, "section.mjs");
writeFileSync(bundle, await bundleText('export { DevicesSection } from "./link/devices-section.jsx"; export { render, h } from "preact";', src));
test.after(() => rmSync(folder, { recursive: true, force: true }));

const ERROR_KINDS = new Set(["device_link", "not_implemented", "write_blocked"]);
let pages = 0;

// A page with the section mounted; `answers` script the app.
async function page(answers) {
  const dom = new JSDOM('<!doctype html><html lang="en"><body><div id="root"></div></body></html>', { url: "http://localhost/" });
  const w = dom.window;
  for (const k of ["window", "document", "navigator", "HTMLElement", "Node", "Event", "CustomEvent", "localStorage", "MutationObserver"]) {
    Object.defineProperty(globalThis, k, { value: k === "window" ? w : w[k], configurable: true, writable: true });
  }
  globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);
  globalThis.cancelAnimationFrame = (h) => clearTimeout(h);
  const calls = [];
  w.webkit = {
    messageHandlers: {
      tolvar: {
        postMessage: async ({ cmd, args }) => {
          calls.push([cmd, args]);
          if (!(cmd in answers)) return JSON.stringify({ err: `Command ${cmd} not found` });
          const value = await (typeof answers[cmd] === "function" ? answers[cmd](args) : answers[cmd]);
          return JSON.stringify(ERROR_KINDS.has(value?.kind) ? { err: value } : { ok: value });
        },
      },
    },
  };
  const m = await import(`${pathToFileURL(bundle).href}?page=${++pages}`);
  const root = w.document.getElementById("root");
  m.render(m.h(m.DevicesSection, {}), root);
  await until("the first reads", () => calls.some(([c]) => c === "link_status") && calls.some(([c]) => c === "sync_status"));
  await settle();
  const q = (id) => root.querySelector(`[data-testid="${id}"]`);
  const all = (id) => [...root.querySelectorAll(`[data-testid="${id}"]`)];
  return { w, root, calls, q, all, count: (c) => calls.filter(([x]) => x === c).length };
}

// The scripted app answers at once, so every reply and redraw is queued work:
// a few zero-delay turns of the loop run it all, whatever the machine's load.
async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
}

// A condition that waits on the page itself, with a deadline.
async function until(what, ok, ms = 5000) {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

const status = (over = {}) => ({
  canServe: true, enabled: true, serving: true, name: "Desk", deviceId: ID, pairedCount: 1, pairingOpen: false,
  paused: false, connected: 0, connectedNames: [], ...over,
});
const phone = { role: "client", key: "c1", name: "Ana's phone", addr: "192.168.1.9:4000", pairedAt: 1_700_000_000_000, kind: "phone" };
const peer = (over = {}) => ({
  key: "c1", name: "Ana's phone", kind: "phone", role: "client", state: "in_sync", progress: null, syncedAt: null, lastSeenAt: null,
  forgetsWaiting: 0, clockOffMinutes: null, tooStale: false, waitingForWifi: false, allow: true, peerAllows: true, keyState: "agreed",
  lastError: null, ...over,
});
const sync = (peers, over = {}) => ({ enabled: true, deviceId: "d", peers, mobileData: "chats_memory", metered: false, oldPairings: [], keyPrompts: [], ...over });
const base = (over = {}) => ({
  link_status: status(), link_devices: [phone], link_models: [], models_installed: [], settings_get: {},
  sync_status: sync([]), ...over,
});

test("a build without the link and sync commands shows the section with nothing to press", async () => {
  const absent = { kind: "not_implemented", task: "network, link, sync and extensions" };
  const p = await page({ link_status: absent, link_devices: absent, sync_status: absent, models_installed: [], settings_get: {} });
  assert.ok(p.q("link-not-built"));
  assert.equal(p.root.querySelectorAll("button, input").length, 0);
  assert.equal(p.q("sync-section"), null);
});

test("status, switch and rows; the sync section shows only with something to say", async () => {
  const p = await page(base({ link_status: status({ connectedNames: ["Ana's phone"] }) }));
  assert.equal(p.q("link-status").textContent, "Sharing your model with Ana's phone.");
  assert.equal(p.q("link-switch").getAttribute("aria-checked"), "true");
  assert.equal(p.q("link-switch").disabled, false);
  assert.equal(p.q("link-device-id").textContent, "Device ID: ab12-cd34-ab12-cd34");
  const rows = p.all("link-device");
  assert.deepEqual(rows.map((r) => r.getAttribute("data-key")), ["c1"]);
  assert.equal(rows[0].querySelector('[data-testid="link-device-state"]').textContent, "Awake");
  assert.equal(rows[0].querySelector('[data-testid="link-device-mode"]').textContent, "Model only");
  assert.equal(p.q("sync-section"), null, "sync on with no peers, pairings or prompts: nothing");
  assert.equal(p.q("link-firewall-note"), null);
  const off = await page(base({ link_status: status({ enabled: false }), link_devices: [] }));
  assert.equal(off.q("link-status").textContent, "Off. Your other devices cannot reach this computer.");
  assert.ok(off.q("link-firewall-note"));
  assert.equal(off.q("link-add-device"), null);
  assert.equal(off.q("link-clients"), null);
  assert.ok(off.q("link-no-devices"));
});

test("switching on: the phase line while the app works, then the new status", async () => {
  let done;
  const answers = base({ link_status: status({ enabled: false, pairedCount: 0 }), link_devices: [], link_enable: () => new Promise((r) => { done = r; }) });
  const p = await page(answers);
  p.q("link-switch").click();
  await until("the phase line", () => p.q("link-status").textContent === "Turning on Model Sharing…");
  assert.equal(p.q("link-switch").disabled, true);
  answers.link_status = status({ pairedCount: 0 });
  done(status({ pairedCount: 0 }));
  await until("the new status", () => p.q("link-status").textContent.startsWith("On, waiting for a device."));
  assert.equal(p.q("link-switch").getAttribute("aria-checked"), "true");
  assert.ok(p.q("link-add-device"));
});

test("Add a device shows the card, and its QR code reads back as the offer's text", async () => {
  const p = await page(base({
    link_pair_start: { code: "ABCD-EFGH-JKMN", payload: PAYLOAD, expiresAt: Date.now() + 300_000 },
    link_status: status({ pairingOpen: true }),
  }));
  p.q("link-add-device").click();
  await until("the pairing card", () => p.q("link-pairing-card"));
  assert.deepEqual(p.calls.find(([c]) => c === "link_pair_start"), ["link_pair_start", { kind: "computer" }]);
  assert.equal(p.q("link-pairing-code").textContent, "ABCD-EFGH-JKMN");
  const svg = p.q("link-qr");
  assert.equal(svg.getAttribute("aria-label"), "QR code to pair a device");
  const extent = Number(svg.getAttribute("viewBox").split(" ")[2]);
  // Each dark module is one "M x y" unit square; scale 4 pixels a module.
  const scale = 4;
  const size = extent * scale;
  const pixels = new Uint8ClampedArray(size * size * 4).fill(255);
  for (const [, x, y] of svg.querySelector("path").getAttribute("d").matchAll(/M(\d+) (\d+)/g)) {
    for (let dy = 0; dy < scale; dy++) {
      for (let dx = 0; dx < scale; dx++) {
        const at = ((Number(y) * scale + dy) * size + Number(x) * scale + dx) * 4;
        pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
      }
    }
  }
  assert.equal(jsQR(pixels, size, size)?.data, PAYLOAD);
  assert.equal(p.q("link-add-device"), null, "no second offer while one shows");
  p.q("link-pairing-cancel").click();
  await settle();
  assert.equal(p.q("link-pairing-card"), null);
  assert.equal(p.count("link_pair_cancel"), 1);
});

test("a wrong code's sentence shows at the connect row and nothing is sent", async () => {
  const p = await page(base());
  const field = p.q("link-code-field");
  field.value = "ABCD-EFGH-JKM0";
  field.dispatchEvent(new p.w.Event("input", { bubbles: true }));
  await settle();
  p.q("link-connect").click();
  await until("the connect row's error", () => p.q("link-error-connect"));
  assert.equal(p.q("link-error-connect").textContent, "That code is not right. It is 12 letters and numbers, like ABCD-EFGH-JKMN.");
  assert.equal(p.count("link_pair_join"), 0);
});

test("the sync section: the question, older pairings, peer rows, and a re-read on the app's event", async () => {
  let current = sync([peer({ key: "s1", name: "Study", keyState: "asked", role: "server" }), peer({ syncedAt: Date.now() - 5_000 })], {
    oldPairings: [{ peerKey: "o1", name: "Old tablet", kind: null, role: "client" }], keyPrompts: ["c1"],
  });
  const p = await page(base({ sync_status: () => current, sync_answer_prompt: true }));
  assert.ok(p.q("sync-section"));
  assert.equal(p.all("sync-question").length, 1);
  assert.match(p.q("sync-question").textContent, /Keep my chats and memory in sync with Study\?/);
  assert.deepEqual(p.all("sync-peer").map((r) => r.getAttribute("data-key")), ["c1"], "an asked peer is a question, not a row");
  assert.equal(p.q("sync-peer-status").textContent, "In sync");
  assert.equal(p.all("sync-old-pairing").length, 1);
  p.q("sync-old-pairing-no").click();
  await settle();
  assert.equal(p.all("sync-old-pairing").length, 0, "Not now hides it for this run");
  p.q("sync-question-yes").click();
  await settle();
  assert.deepEqual(p.calls.find(([c]) => c === "sync_answer_prompt"), ["sync_answer_prompt", { peerKey: "s1", turnOn: true }]);
  assert.equal(p.q("sync-key-prompt").querySelector("p").textContent, "Ana's phone would like to keep chats and memory in sync with this device.");
  p.q("sync-key-prompt-no").click();
  await settle();
  assert.deepEqual(p.calls.filter(([c]) => c === "sync_answer_prompt").at(-1), ["sync_answer_prompt", { peerKey: "c1", turnOn: false }]);
  current = sync([peer({ clockOffMinutes: 12 })]);
  const reads = p.count("sync_status");
  p.w.dispatchEvent(new p.w.CustomEvent("sync-status-changed"));
  await until("the re-read", () => p.all("sync-peer-line").some((l) => l.getAttribute("role") === "alert"));
  assert.equal(p.count("sync_status"), reads + 1);
  const alert = p.all("sync-peer-line").find((l) => l.getAttribute("role") === "alert");
  assert.equal(alert?.textContent, "The clock on Ana's phone is off by 12 minutes. Set its date and time to automatic, then sync again.");
  current = sync([], { enabled: true });
  p.w.dispatchEvent(new p.w.CustomEvent("sync-status-changed"));
  await settle();
  assert.equal(p.q("sync-section"), null);
});
