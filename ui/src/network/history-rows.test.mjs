// node --test: the network screen drawn by Preact in a DOM (jsdom) over a
// fake app bridge: what its host heads and rows say, and where a host may
// break for a screen reader.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, answerFromTable } from "../test-support/bundle.mjs";

process.env.TZ = "UTC";
const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>", { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;

const AT = Date.UTC(2026, 11, 27, 12, 5);
const row = (id, over) => ({
  id, atMs: AT - id * 60_000, host: "cdn.models.example", purpose: "update_check", category: "none", outcome: "allowed",
  bytesOut: 200, bytesIn: 1500, detail: null, sessionId: "s1", redirectHops: 0, confirmedText: null, ...over,
});
const LIST = [
  row(1),
  row(2, { host: "search.example", purpose: "web_search", category: "query_text", outcome: "asked_and_confirmed", confirmedText: "rain", bytesIn: 2_500_000 }),
  row(3, { outcome: "denied", bytesOut: 0, bytesIn: 0 }),
];
const answers = {
  network_summary: { connections: 3, bytesOut: 400, bytesIn: 2_501_500, sessionId: "s1", recordsStartMs: AT - 86_400_000 },
  network_list: LIST, network_prefs_get: { consentMode: "ask_once", recordsStartSeen: true, perPurpose: {} }, network_grants: [],
};
answerFromTable(window, answers, { missing: () => ({ ok: null }) });
useWindowAsPage(window);

const v = await importBundled(`
  export { render, h } from "preact";
  export { NetworkScreen } from "./network-screen.jsx";
  export { setLanguage, registerTranslations } from "../strings/language.js";
  export { default as fr } from "../strings/fr/index.js";
`, here);
v.registerTranslations("fr", v.fr);

async function until(check, what) {
  const end = Date.now() + 2000;
  while (Date.now() < end) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 5));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test("host heads and rows: their words, and a break point after each dot of a host", async () => {
  const root = window.document.getElementById("root");
  v.render(v.h(v.NetworkScreen, {}), root);
  await until(() => root.querySelectorAll("[data-testid=net-row]").length === 3, "the three rows");
  const heads = [...root.querySelectorAll(".net-host-head")];
  assert.deepEqual(heads.map((h) => [h.querySelector("strong").innerHTML, h.textContent]), [
    ["cdn.<wbr>models.<wbr>example", "cdn.models.example Update check · 2 requests · 200\u00a0B / 1.5\u00a0KB"],
    ["search.<wbr>example", "search.example Web search · 1 request · 200\u00a0B / 2.5\u00a0MB"],
  ]);
  const rows = [...root.querySelectorAll("[data-testid=net-row]")];
  assert.deepEqual(rows.map((r) => [r.id, r.querySelector(".sr-only").innerHTML, r.textContent, r.getAttribute("aria-label")]), [
    ["net-row-1", " cdn.<wbr>models.<wbr>example", "Dec 27, 12:04 · Update check · Nothing cdn.models.example200\u00a0B / 1.5\u00a0KB✓ Allowed",
      "Dec 27, 12:04, cdn.models.example, Update check, Nothing, Allowed"],
    ["net-row-3", " cdn.<wbr>models.<wbr>example", "Dec 27, 12:02 · Update check · Nothing cdn.models.example0\u00a0B / 0\u00a0B✕ Refused",
      "Dec 27, 12:02, cdn.models.example, Update check, Nothing, Refused"],
    ["net-row-2", " search.<wbr>example", "Dec 27, 12:03 · Web search · “rain” search.example200\u00a0B / 2.5\u00a0MB● You said yes",
      "Dec 27, 12:03, search.example, Web search, Search text you confirmed, You said yes"],
  ]);
  v.render(null, root);
});

// A row's words are made once per entry: the same entries drawn again after
// a change of language, live or on a later open, read in the new language.
test("the same entries read in the language of the moment, live and on a later open", async () => {
  const root = window.document.getElementById("root");
  const words = () => [...root.querySelectorAll("[data-testid=net-row]")].map((r) => [r.querySelector(".net-desc").textContent,
    r.querySelector(".net-outcome").textContent, r.getAttribute("aria-label")]);
  const english = [
    ["Update check · Nothing", "✓ Allowed", "Dec 27, 12:04, cdn.models.example, Update check, Nothing, Allowed"],
    ["Update check · Nothing", "✕ Refused", "Dec 27, 12:02, cdn.models.example, Update check, Nothing, Refused"],
    ["Web search · “rain”", "● You said yes", "Dec 27, 12:03, search.example, Web search, Search text you confirmed, You said yes"],
  ];
  v.render(v.h(v.NetworkScreen, {}), root);
  await until(() => root.querySelectorAll("[data-testid=net-row]").length === 3, "the three rows");
  assert.deepEqual(words(), english);
  try {
    v.setLanguage("fr");
    await until(() => words()[0][1] === "✓ Autorisée", "the rows in French");
    const french = words();
    assert.match(french[0][0], /^Recherche de mise à jour · /);
    assert.match(french[0][2], /^27 déc\.?, 12:04, cdn\.models\.example, Recherche de mise à jour, /);
    v.render(null, root);
    v.render(v.h(v.NetworkScreen, {}), root);
    await until(() => root.querySelectorAll("[data-testid=net-row]").length === 3, "the rows again");
    assert.deepEqual(words(), french);
    v.setLanguage("en");
    await until(() => words()[0][1] === "✓ Allowed", "the rows in English again");
    assert.deepEqual(words(), english);
  } finally {
    v.setLanguage("en");
    v.render(null, root);
  }
});
