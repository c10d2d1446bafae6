// node --test: Discover's card drawn by Preact in a DOM (jsdom) over a fake
// app bridge whose downloads_start answers only when the test lets it: two
// quick presses of Download start one download, the card then shows the
// download's state and where to follow it, and a download lost to the
// network stays on the card with its try to come instead of offering
// Download again.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, until, useWindowAsPage } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>", { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;

const sent = [];
let letStart = null;
const ENTRY = { id: "tiny-dl", name: "Tiny Chat", licence: "MIT", permissiveLicence: true, provider: "Tester", sizeBytes: 400000, hubVerified: true, summary: "A tiny model." };
const QUEUED = { id: "tiny-dl", modelId: "tiny-dl", name: "Tiny Chat", received: 0, total: 400000, bytesPerSec: 0, state: "queued" };
window.webkit = {
  messageHandlers: {
    tolvar: {
      postMessage: async ({ cmd, args }) => {
        sent.push({ cmd, args });
        if (cmd === "downloads_start") {
          await new Promise((go) => { letStart = go; });
          return JSON.stringify({ ok: QUEUED });
        }
        return JSON.stringify({ err: `Command ${cmd} not found` });
      },
    },
  },
};
useWindowAsPage(window);

const v = await importBundled(`
      export { render, h } from "preact";
      export { CatalogueCard } from "./discover-tab.jsx";
      export { downloadStore } from "./download-store.js";
      export { modelsStore } from "./stores.js";`, here);

const $ = (id) => window.document.querySelector(`[data-testid="${id}"]`);

test("Download pressed twice starts one download; the card says it started, where to follow it, and waits out the network", async () => {
  const downloads = v.downloadStore();
  const root = window.document.getElementById("root");
  const draw = () => v.render(v.h("ul", null, v.h(v.CatalogueCard, { entry: ENTRY })), root);
  const stopRecords = downloads.records.subscribe(draw);
  const stopStarting = downloads.starting.subscribe(draw);
  await until(() => $("catalogue-action"), "the Download button");
  assert.equal($("catalogue-action").textContent, "Download");

  $("catalogue-action").click();
  $("catalogue-action").click();
  await until(() => letStart, "the start asked for");
  assert.equal($("catalogue-action").disabled, true, "Download waits while the start is asked for");
  letStart();
  await until(() => $("download-strip"), "the download's strip on the card");
  assert.equal(sent.filter((c) => c.cmd === "downloads_start").length, 1, "one download for two presses");
  assert.equal($("catalogue-action"), null, "no second Download while it is under way");
  assert.equal($("download-strip-state").textContent, "Downloading · 0%");
  assert.equal($("download-strip-follow").textContent, "Follow it under Downloads");

  // Offline: the try failed and the app tries again as the network comes back.
  downloads.apply({ ...QUEUED, state: "failed", failure: "network", tries: 1, maxTries: 6, error: "The connection dropped." }, true);
  await until(() => $("download-strip")?.dataset.state === "failed", "the lost try on the card");
  assert.equal($("download-strip-state").textContent, "Waiting for the network — try 2 of 6");
  assert.equal($("catalogue-action"), null, "a download waiting for the network is not offered again");
  $("download-strip-follow").click();
  assert.equal(v.modelsStore().tab.value, "downloads");

  // Once the tries run out the card offers Download again.
  downloads.apply({ ...QUEUED, state: "failed", failure: "network", tries: 6, maxTries: 6 }, true);
  await until(() => $("catalogue-action"), "Download offered again");
  assert.equal($("download-strip"), null);
  stopRecords();
  stopStarting();
  v.render(null, root);
});
