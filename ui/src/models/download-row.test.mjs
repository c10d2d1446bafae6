// node --test: a download row drawn by Preact in a DOM (jsdom) over a fake
// app bridge, pressed as a keyboard user presses it: the focus stays in the
// row while the row changes state under it; cancelling the first run's own
// download also removes its half file.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, until, useWindowAsPage } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>", { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;

// The app's side: each download command answers the record in its next state.
const calls = [];
const sent = [];
const RECORD = { id: "tiny-nc", modelId: "tiny-nc", name: "Tiny Notes", received: 1000, total: 4000, bytesPerSec: 0, state: "running" };
const answers = {
  downloads_pause: () => ({ ...RECORD, state: "paused" }),
  downloads_resume: (args) => ({ ...RECORD, id: args.id, modelId: args.id, state: "running" }),
  downloads_cancel: (args) => ({ ...RECORD, id: args.id, modelId: args.id, state: "cancelled" }),
  models_delete_partial: () => null,
};
window.webkit = {
  messageHandlers: {
    tolvar: {
      postMessage: async ({ cmd, args }) => {
        calls.push(cmd);
        sent.push({ cmd, args });
        const answer = answers[cmd];
        return JSON.stringify(answer ? { ok: answer(args) } : { err: `Command ${cmd} not found` });
      },
    },
  },
};
useWindowAsPage(window);

const v = await importBundled(`
      export { render, h } from "preact";
      export { DownloadRow } from "./downloads-tab.jsx";
      export { downloadStore, networkTryText } from "./download-store.js";
      export { modelsText } from "../strings/tables/models.js";`, here);

const $ = (id) => window.document.querySelector(`[data-testid="${id}"]`);

test("the pressed control keeps the focus: Pause becomes Resume, Resume Pause; the row holds it while checking, then Open", async () => {
  const downloads = v.downloadStore();
  const root = window.document.getElementById("root");
  const draw = () => v.render(v.h("ul", null, Object.values(downloads.records.value).map((r) => v.h(v.DownloadRow, { record: r }))), root);
  const stop = downloads.records.subscribe(draw);
  downloads.apply({ ...RECORD });
  await until(() => $("download-pause"), "the Pause control");

  $("download-pause").focus();
  $("download-pause").click();
  await until(() => $("download-resume"), "the Resume control");
  assert.equal(window.document.activeElement, $("download-resume"));
  assert.equal($("download-resume").getAttribute("aria-label"), "Resume Tiny Notes");

  $("download-resume").click();
  await until(() => $("download-pause"), "Pause again");
  assert.equal(window.document.activeElement, $("download-pause"));

  // Checking the file has no controls: the row holds the focus meanwhile.
  downloads.apply({ ...RECORD, received: 4000, state: "verifying" });
  await until(() => !$("download-pause"), "the controls gone");
  assert.equal(window.document.activeElement, $("download-row"));
  downloads.apply({ ...RECORD, received: 4000, state: "done" });
  await until(() => $("download-open"), "the Open control");
  assert.equal(window.document.activeElement, $("download-open"));
  assert.equal(window.document.querySelectorAll(".row-actions button").length, 1, "Cancel goes with the running row");
  assert.deepEqual(calls.filter((c) => c.startsWith("downloads_")), ["downloads_pause", "downloads_resume"]);
  stop();
  v.render(null, root);
});

test("cancelling the setup model's download asks for its half file to go and forgets the setup model; another download's cancel does not", async () => {
  const downloads = v.downloadStore();
  const root = window.document.getElementById("root");
  const draw = () => v.render(v.h("ul", null, Object.values(downloads.records.value).map((r) => v.h(v.DownloadRow, { record: r }))), root);
  const stop = downloads.records.subscribe(draw);
  for (const id of Object.keys(downloads.records.peek())) downloads.clear(id);
  window.localStorage.setItem("tolvar.setupModel", "tiny-setup");
  downloads.apply({ ...RECORD, id: "tiny-setup", modelId: "tiny-setup", state: "running" });
  downloads.apply({ ...RECORD, id: "tiny-other", modelId: "tiny-other", state: "running" });
  const cancelOf = (id) => window.document.querySelector(`[data-model="${id}"] [data-testid="download-cancel"]`);
  await until(() => cancelOf("tiny-setup") && cancelOf("tiny-other"), "both rows");
  sent.length = 0;

  cancelOf("tiny-other").click();
  await until(() => !cancelOf("tiny-other"), "the other row cancelled");
  cancelOf("tiny-setup").click();
  await until(() => sent.some((c) => c.cmd === "models_delete_partial"), "the half file's removal");
  assert.deepEqual(sent.map((c) => [c.cmd, c.args.id]), [
    ["downloads_cancel", "tiny-other"], ["downloads_cancel", "tiny-setup"], ["models_delete_partial", "tiny-setup"]]);
  assert.equal(window.localStorage.getItem("tolvar.setupModel"), null);
  stop();
  v.render(null, root);
});

test("a download lost to the network says the try to come, then that it stopped trying; other states say nothing of tries", () => {
  const lost = { ...RECORD, state: "failed", failure: "network", maxTries: 6 };
  const cases = [
    [{ ...lost, tries: 1 }, "Waiting for the network — try 2 of 6"],
    [{ ...lost, tries: 5 }, "Waiting for the network — try 6 of 6"],
    [{ ...lost, tries: 6 }, "Stopped trying after 6 tries without a network"],
    [{ ...lost, tries: 9 }, "Stopped trying after 6 tries without a network"],
    [{ ...lost, tries: 0 }, "Waiting for the network — try 2 of 6"],
    [{ ...lost, tries: 3, maxTries: 0 }, null],
    [{ ...lost, tries: 1, failure: "disk_full", maxTries: 0 }, null],
    [{ ...RECORD, state: "queued", tries: 1, maxTries: 6 }, null],
    [null, null],
  ];
  for (const [record, text] of cases) assert.equal(v.networkTryText(record, v.modelsText), text, JSON.stringify(record));
});

test("the row of a download lost to the network shows its try in place of Failed and tries again on the press", async () => {
  const downloads = v.downloadStore();
  const root = window.document.getElementById("root");
  for (const id of Object.keys(downloads.records.peek())) downloads.clear(id);
  const draw = () => v.render(v.h("ul", null, Object.values(downloads.records.value).map((r) => v.h(v.DownloadRow, { record: r }))), root);
  const stop = downloads.records.subscribe(draw);
  const dropped = "The connection dropped. Resume to continue where it stopped.";
  downloads.apply({ ...RECORD, id: "tiny-lost", modelId: "tiny-lost", received: 0, state: "failed", failure: "network", tries: 2, maxTries: 6, error: dropped });
  await until(() => $("download-status"), "the row");
  assert.match($("download-status").textContent, /^Waiting for the network — try 3 of 6 · /);
  downloads.apply({ ...downloads.records.peek()["tiny-lost"], tries: 6 });
  await until(() => $("download-status").textContent.startsWith("Stopped trying after 6 tries"), "the tries run out");
  // One story, one action: no second sentence beside the tries, and Try again beside Clear.
  const row = $("download-row");
  assert.equal(row.querySelector(".row-error"), null);
  assert.deepEqual([...row.querySelectorAll(".row-actions button")].map((b) => b.textContent), ["Try again", "Clear"]);
  // A failure of another kind says its own reason's sentence, not the core's words.
  downloads.apply({ ...RECORD, id: "tiny-file", modelId: "tiny-file", state: "failed", failure: "file_error", error: "A file could not be written or moved." });
  await until(() => window.document.querySelector('[data-model="tiny-file"] .row-error'), "the other failure's line");
  const { downloadStop } = (await import("../strings/en/errors.js")).default;
  assert.equal(window.document.querySelector('[data-model="tiny-file"] .row-error').textContent, downloadStop.file_error);
  downloads.clear("tiny-file");
  sent.length = 0;
  const again = [...window.document.querySelectorAll(".row-actions button")].find((b) => b.textContent === "Try again");
  again.click();
  await until(() => $("download-row")?.dataset.state === "running", "the download running again");
  assert.deepEqual(sent.map((c) => [c.cmd, c.args.id]), [["downloads_resume", "tiny-lost"]]);
  stop();
  v.render(null, root);
});
