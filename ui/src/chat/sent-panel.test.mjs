// node --test: "What was sent" in a DOM (jsdom): of two requests in quick
// succession only the second answer is shown, whichever lands last; a
// failure reads "Could not read the record." with its sentence; and a record
// reads as the person's summary, with the counts in their forms.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>", { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
// Each call waits until the test answers it.
const pending = [];
window.webkit = { messageHandlers: { tolvar: { postMessage: (m) => new Promise((resolve) => pending.push({ m, resolve })) } } };
useWindowAsPage(window);

const v = await importBundled(`
  export { render, h } from "preact";
  export { SentTab, sentSummary } from "./sent-panel.jsx";
  export { openSent, sentRecord } from "./side-panel-state.js";
`, here);

const record = (over = {}) => ({
  providerId: "cloud:lab", host: "127.0.0.1", model: "a", atMs: 0, systemBytes: 1200, systemHash: "58e9a918e01f7731",
  profileSent: false, profileBytes: 0, profileHash: "", historyTurnIds: ["u1"], withheldTurnIds: [], historyTokens: 300,
  bytesOut: 1600, bytesIn: 170, privateHeldBack: 0, memories: [], ...over,
});
const settle = () => new Promise((r) => setTimeout(r, 0));
const store = { servers: { value: [{ id: "lab", label: "Lab" }] } };
const panel = () => window.document.querySelector("[data-testid=sent-panel]");

test("only the newest request's answer is shown, and a failure says why", async () => {
  const root = window.document.getElementById("root");
  const first = v.openSent("m1");
  const second = v.openSent("m2");
  assert.deepEqual(pending.map((p) => p.m.args.messageId), ["m1", "m2"]);
  pending[1].resolve(JSON.stringify({ ok: record({ model: "second" }) }));
  pending[0].resolve(JSON.stringify({ ok: record({ model: "first" }) }));
  await Promise.all([first, second]);
  assert.equal(v.sentRecord.peek().record.model, "second");
  v.render(v.h(v.SentTab, { store }), root);
  await settle();
  assert.equal(panel().dataset.state, "ready");
  assert.match(panel().textContent, /To Lab \(127\.0\.0\.1\), model second\./);

  pending.length = 0;
  const failed = v.openSent("m3");
  pending[0].resolve(JSON.stringify({ err: { kind: "storage_failure", detail: "disk I/O error" } }));
  await failed;
  await settle();
  assert.equal(panel().dataset.state, "error");
  assert.match(panel().textContent, /^What was sentCould not read the record\. \S/);
  v.render(null, root);
});

test("the summary counts its parts in their forms", () => {
  const cases = [
    [record(), "Sent 0 memories, no profile, 1 message of this conversation, no files. 2 KB out."],
    [record({ memories: [{ bytes: 3, state: "unchanged" }], profileSent: true, historyTurnIds: ["a", "b"], privateHeldBack: 1 }),
      "Sent 1 memory, your profile, 2 messages of this conversation, no files. 1 private memory was not sent. 2 KB out."],
    [record({ privateHeldBack: 3 }), "Sent 0 memories, no profile, 1 message of this conversation, no files. 3 private memories were not sent. 2 KB out."],
  ];
  for (const [r, want] of cases) assert.equal(v.sentSummary(r), want);
});
