// node --test: the network record's formats and grouping, the "today"
// receipt's range off UTC, the store's live events, and the consent queue.
import test from "node:test";
import assert from "node:assert/strict";
import { signal, effect } from "@preact/signals";
import {
  formatBytes, bytesPair, groupByHost, groupLine, purposeLabel, nameFromRef, receiptFilter, localDate, receiptEntryWords, receiptTitle, categoryText,
  receiptCounts,
} from "./format.js";
import { createConsentStore, sizeLine, blankEdit } from "./consent-store.js";
import { createNetworkStore } from "./network-store.js";
import network from "../strings/en/network.js";
import consent from "../strings/en/consent.js";
import { setLanguage, fill } from "../strings/language.js";

const settle = () => new Promise((resolve) => setImmediate(resolve));
const arabic = { ...network, ...(await import("../strings/ar/network.js")).default };

test("byte counts in decimal units", async () => {
  for (const [n, want] of [[0, "0 B"], [5, "5 B"], [999, "999 B"], [1000, "1 KB"], [1500, "1.5 KB"], [150000, "150 KB"],
    [2_345_000, "2.3 MB"], [7e15, "7000 TB"]]) {
    assert.equal(formatBytes(n), want, String(n));
  }
  // On a right-to-left page each count, and a sent / received pair, is one
  // left-to-right run: "82 B / 0 B" is never drawn "B / 0 B 82".
  await setLanguage("ar");
  try {
    assert.equal(formatBytes(245), "\u2066245 B\u2069");
    assert.equal(bytesPair(82, 0), "\u206682\u00a0B / 0\u00a0B\u2069");
  } finally {
    await setLanguage("en");
  }
  assert.equal(bytesPair(82, 1500), "82\u00a0B / 1.5\u00a0KB");
});

test("the consent size line counts UTF-8 bytes", () => {
  const q = { purpose: "web_search" };
  assert.equal(sizeLine(q, "hello", consent), "5 bytes will be sent");
  assert.equal(sizeLine(q, "a", consent), "1 byte will be sent");
  assert.equal(sizeLine(q, "日本", consent), "6 bytes will be sent");
  assert.equal(sizeLine({ purpose: "model_download" }, "qwen.gguf", consent, "1.2 GB"), "Request sent: 9 bytes. Download size: ~1.2 GB.");
});

const entry = (id, over = {}) => ({
  id, atMs: 1000 - id, host: "huggingface.co", purpose: "model_download", category: "file_request", outcome: "allowed",
  bytesOut: 100, bytesIn: 1000, detail: "catalogue id: qwen3-4b-q4_k_m", sessionId: "s1", ...over,
});

test("three requests for one file are one download group", () => {
  const groups = groupByHost([entry(1), entry(2), entry(3), entry(4, { host: "example.org", purpose: "web_search", category: "query_text" })], network);
  assert.deepEqual(groups.map((g) => [g.host, g.count]), [["huggingface.co", 3], ["example.org", 1]]);
  const [item] = groups[0].items;
  assert.equal(item.kind, "download");
  assert.equal(item.entries.length, 3);
  assert.equal(groupLine(item, network, "27 Dec 10:00"), "Model download · Qwen3 4B (Q4_K_M) · 3 KB from huggingface.co · 27 Dec 10:00 · allowed");
  // A different outcome breaks the run; neighbouring like rows form a burst.
  const mixed = groupByHost([entry(1), entry(2, { outcome: "denied" }), entry(3, { purpose: "update_check", detail: null }),
    entry(4, { purpose: "update_check", detail: null })], network)[0].items;
  assert.deepEqual(mixed.map((i) => i.kind), ["row", "row", "burst"]);
});

test("names from model references and the earlier-version label", () => {
  for (const [ref, want] of [["hf--bartowski--Llama-3.2-3B-Instruct-GGUF--Llama-3.2-3B-Instruct-Q4_K_M.gguf", "Llama 3.2 3B Instruct GGUF Llama 3.2 3B Instruct (Q4_K_M)"],
    ["owner/repo/gemma-3-1b-it-Q8_0.gguf", "Gemma 3 1B (Q8_0)"], ["  ", "a model"], ["tiny", "Tiny"]]) {
    assert.equal(nameFromRef(ref), want, ref);
  }
  assert.equal(purposeLabel({ purpose: "cloud_provider", host: "API.OpenAI.com." }, network), "sent by an earlier version");
  assert.equal(purposeLabel({ purpose: "cloud_provider", host: "llm.home.example" }, network), "Your server");
});

test("the today receipt runs from local midnight to now, east and west of UTC", () => {
  const before = process.env.TZ;
  try {
    for (const tz of ["Asia/Tokyo", "America/Los_Angeles"]) {
      process.env.TZ = tz;
      // 00:30 local time: in Tokyo still yesterday in UTC, in Los Angeles already 08:30 UTC.
      const loaded = new Date(2026, 11, 27, 0, 30).getTime();
      const day = localDate(loaded);
      assert.equal(day, "2026-12-27", tz);
      const now = loaded + 60_000;
      const filter = receiptFilter({ scope: "today", from: day, to: day, includeText: false }, now);
      assert.equal(filter.fromMs, new Date(2026, 11, 27).getTime(), tz);
      assert.equal(filter.toMs, now + 1, tz);
      assert.equal(new Date(filter.fromMs).getHours(), 0, tz);
    }
  } finally {
    if (before === undefined) delete process.env.TZ;
    else process.env.TZ = before;
  }
  assert.equal(receiptFilter({ scope: "today", from: "2026-02-30", to: "2026-02-30" }), null);
  assert.equal(receiptFilter({ scope: "chat", chatId: null }), null);
  assert.deepEqual(receiptFilter({ scope: "chat", chatId: "t1", includeText: true }), { range: "all", conversationId: "t1", includeText: true });
});

function fakeClient(answers = {}) {
  const calls = [];
  const timers = [];
  const channels = [];
  return {
    calls, timers, channels,
    call: async (cmd, args) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (typeof a === "function") return a(args);
      if (a instanceof Error || (a && a.kind && a.throw)) throw a;
      return a;
    },
    consentChannel: () => { const c = { onmessage: null }; channels.push(c); return c; },
    eventsChannel: () => { const c = { onmessage: null }; channels.push(c); return c; },
    setTimer: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
    clearTimer: () => {},
    now: () => Date.UTC(2026, 11, 27, 12),
  };
}

test("live events: other sessions leave the list, an unknown session reloads quietly", async () => {
  let list = [entry(1, { atMs: 500 })];
  const client = fakeClient({
    network_summary: { connections: 1, bytesOut: 100, bytesIn: 1000, sessionId: null },
    network_list: () => list, network_prefs_get: { consentMode: "ask_once", recordsStartSeen: true }, network_grants: [], network_events: null,
  });
  const store = createNetworkStore(client, { answered: signal(0), texts: () => network });
  await store.start();
  const events = client.channels[0];
  const before = client.calls.filter((c) => c.cmd === "network_list").length;
  events.onmessage(entry(9, { atMs: 900 }));
  await settle();
  assert.equal(client.calls.filter((c) => c.cmd === "network_list").length, before + 1, "quiet reload while the session is unknown");
  store.summary.value = { ...store.summary.peek(), sessionId: "s1" };
  events.onmessage(entry(7, { atMs: 700 }));
  assert.deepEqual(store.entries.value.map((e) => e.id), [7, 1]);
  events.onmessage(entry(1, { atMs: 500, sessionId: "s0" }));
  assert.deepEqual(store.entries.value.map((e) => e.id), [7]);
  await store.setFilter({ range: "all" });
  events.onmessage(entry(8, { atMs: 800, sessionId: "s0" }));
  assert.deepEqual(store.entries.value.map((e) => e.id), [8, 1]);
});

test("an opening asks once however often it is started, and stays live while anything holds it", async () => {
  // Each step: "start" or "stop", then how many times the list has been asked
  // for and whether a live event is taken in.
  for (const [name, steps] of [
    ["the route, then the screen", [["start", 1, true], ["start", 1, true], ["stop", 1, true], ["stop", 1, false], ["start", 2, true]]],
    ["a screen drawn anew before the old one goes", [["start", 1, true], ["start", 1, true], ["start", 1, true], ["stop", 1, true],
      ["stop", 1, true], ["stop", 1, false]]],
    ["a route left before its screen drew", [["start", 1, true], ["stop", 1, false], ["start", 2, true]]],
    ["a stop too many", [["stop", 0, false], ["start", 1, true], ["stop", 1, false]]],
  ]) {
    const client = fakeClient({
      network_summary: { connections: 0, sessionId: "s1" }, network_list: [], network_prefs_get: { consentMode: "ask_once", recordsStartSeen: true },
      network_grants: [], network_events: null,
    });
    const store = createNetworkStore(client, { texts: () => network });
    let id = 100;
    for (const [i, [step, lists, live]] of steps.entries()) {
      if (step === "start") await store.start();
      else store.stop();
      await settle();
      const at = `${name}, step ${i + 1}`;
      assert.equal(client.calls.filter((c) => c.cmd === "network_list").length, lists, at);
      client.channels[0]?.onmessage(entry(++id, { atMs: 2000 + id }));
      assert.equal(store.entries.peek().some((e) => e.id === id), live, at);
    }
  }
});

test("a reopened screen keeps its shown rows when the reply holds the same ones", async () => {
  let list = [entry(1), entry(2)];
  const client = fakeClient({ network_list: () => list.map((e) => ({ ...e })) });
  const store = createNetworkStore(client, { texts: () => network });
  await store.loadList();
  const shown = store.entries.value;
  await store.loadList();
  assert.equal(store.entries.value, shown, "the same rows are not handed over again");
  assert.equal(store.listLoads.value, 2);
  list = [entry(1), entry(2, { bytesIn: 5 })];
  await store.loadList();
  assert.notEqual(store.entries.value, shown);
  assert.equal(store.entries.value[1].bytesIn, 5);
});

test("a record kept from the app's start follows its events while the screen is shut, and the screen opens on it without a change", async () => {
  let list = [entry(1, { atMs: 500, sessionId: "s1" })];
  let prefs = { consentMode: "ask_once", recordsStartSeen: false, perPurpose: {} };
  const client = fakeClient({
    network_summary: { connections: 1, bytesOut: 100, bytesIn: 1000, sessionId: "s1" },
    network_list: () => list.map((e) => ({ ...e })), network_prefs_get: () => ({ ...prefs }), network_grants: [], network_events: null,
    // Written after a read sent just after it has answered, as the app's
    // calls may be taken in any order.
    network_prefs_set: async (change) => {
      await settle();
      prefs = { ...prefs, ...change };
      return { ...prefs };
    },
  });
  const store = createNetworkStore(client, { texts: () => network });
  store.keep();
  await settle();
  assert.equal(client.channels.length, 1, "the events are followed before any opening");
  assert.equal(store.recordsStart.value, false, "nothing is said while the screen is shut");
  client.channels[0].onmessage(entry(2, { atMs: 900, sessionId: "s1" }));
  assert.deepEqual(store.entries.value.map((e) => e.id), [2, 1]);
  list = [entry(2, { atMs: 900, sessionId: "s1" }), entry(1, { atMs: 500, sessionId: "s1" })];
  const shown = { entries: store.entries.value, summary: store.summary.value, prefs: store.prefs.value };
  const states = [];
  const stop = effect(() => { states.push(store.listState.value); });
  const opening = store.start();
  assert.equal(store.recordsStart.value, true, "the first opening says where the record begins as it draws");
  await opening;
  await settle();
  stop();
  assert.equal(store.entries.value, shown.entries, "the same rows are not handed over again");
  assert.equal(store.summary.value, shown.summary);
  assert.deepEqual(states, ["ready"], "the list never reads as loading");
  store.stop();
  await store.start();
  assert.equal(store.recordsStart.value, false, "the next opening does not say it again");
  assert.equal(client.calls.filter((c) => c.cmd === "network_prefs_set").length, 1);
});

test("never ask asks first; a refused save keeps the old mode with its sentence", async () => {
  let prefs = { consentMode: "ask_once", neverAskConfirmed: false, recordsStartSeen: true };
  const client = fakeClient({
    network_prefs_get: () => prefs,
    network_prefs_set: (change) => {
      if (change.perPurpose?.purpose === "cloud_provider" && change.perPurpose.mode === "never_ask") throw { kind: "invalid_setting" };
      prefs = { ...prefs, ...change };
      return prefs;
    },
  });
  const store = createNetworkStore(client, { texts: () => network });
  await store.loadPrefs();
  assert.equal(await store.setMode("never_ask"), false);
  assert.equal(store.neverSheet.value, true);
  assert.equal(client.calls.filter((c) => c.cmd === "network_prefs_set").length, 0);
  await store.confirmNeverAsk();
  assert.equal(store.prefs.value.consentMode, "never_ask");
  await store.setMode("always_ask");
  await store.setMode("never_ask");
  assert.equal(store.prefs.value.consentMode, "never_ask", "confirmed once, saved at once");
  await store.setOverride("cloud_provider", "never_ask");
  assert.deepEqual(store.saveError.value, { key: "override:cloud_provider", message: "Chat text always needs a yes" });
});

const question = (id, over = {}) => ({ requestId: id, purpose: "model_download", host: "huggingface.co", exactText: "GET /model.gguf", editable: false, ...over });

test("consent queue: one question per id, the waiting count, and the gone notice", async () => {
  const answers = [];
  const client = fakeClient({
    network_consent_answer: (args) => {
      answers.push(args);
      if (args.requestId === "old") throw { kind: "consent_expired" };
      return null;
    },
  });
  const s = createConsentStore(client, () => consent);
  s.receive(question("a"));
  s.receive(question("a"));
  s.receive(question("b"));
  s.receive(question("b"));
  assert.equal(s.current.value.requestId, "a");
  assert.equal(s.queue.value.length, 1, "1 more waiting");
  await s.answer("allow_once");
  assert.equal(s.current.value.requestId, "b");
  s.receive(question("a"));
  assert.equal(s.queue.value.length, 0, "an answered id is not asked again");
  await s.answer("deny");
  assert.equal(s.current.value, null);
  s.receive(question("old"));
  await s.answer("allow_once");
  assert.equal(s.gone.value, "That question has already been answered or has expired. Nothing was sent.");
  assert.equal(s.current.value, null);
  assert.deepEqual(answers.map((a) => [a.requestId, a.decision]), [["a", "allow_once"], ["b", "deny"], ["old", "allow_once"]]);
  assert.equal(s.answered.value, 3);
});

test("consent settled elsewhere: the one shown gives way to the next, a waiting one leaves the queue, neither comes back", () => {
  const s = createConsentStore(fakeClient({}), () => consent);
  for (const id of ["a", "b", "c"]) s.receive(question(id));
  s.receive({ requestId: "b", settled: true });
  assert.deepEqual(s.queue.value.map((q) => q.requestId), ["c"]);
  s.receive({ requestId: "a", settled: true });
  assert.equal(s.current.value.requestId, "c");
  assert.equal(s.queue.value.length, 0);
  s.receive({ requestId: "c", settled: true });
  assert.equal(s.current.value, null);
  s.receive(question("a"));
  assert.equal(s.current.value, null, "a settled id is not shown again");
  s.receive({ requestId: "unseen", settled: true });
  s.receive(question("unseen"));
  assert.equal(s.current.value, null, "settled before it arrived");
});

test("consent answered: a question that came up before the answer's reply stays on screen", async () => {
  // The app says the first is settled, and asks the next, before its answer's reply is in.
  let s;
  const client = fakeClient({
    network_consent_answer: ({ requestId }) => {
      s.receive({ requestId, settled: true });
      s.receive(question("second", { exactText: "GET /model.mmproj.gguf" }));
      return null;
    },
  });
  s = createConsentStore(client, () => consent);
  s.receive(question("first"));
  await s.answer("allow_once");
  assert.equal(s.current.value?.requestId, "second");
  assert.equal(s.busy.value, false);
  await s.answer("allow_once");
  assert.equal(s.current.value, null);
  assert.deepEqual(client.calls.filter((c) => c.cmd === "network_consent_answer").map((c) => c.args.requestId), ["first", "second"]);
});

test("consent edit: a blank search cannot be sent, an edit is auto-allowed when asked again", async () => {
  const answers = [];
  const client = fakeClient({
    web_consent_preview: ({ text }) => ({ text: text.replace("ann@example.com", "[email]"), masked: text.includes("@"), unmasked: false, blocked: null }),
    network_consent_answer: (args) => { answers.push(args); return null; },
  });
  const s = createConsentStore(client, () => consent);
  s.receive(question("w1", { purpose: "web_search", host: "search.example", exactText: "weather", editable: true }));
  s.startEditing();
  s.edit("   ");
  assert.equal(blankEdit(s), true);
  await s.answer("allow_once");
  await s.webAnswer();
  assert.equal(answers.length, 0, "nothing sent for a blank text");
  s.edit("weather for ann@example.com");
  await s.webAnswer();
  assert.deepEqual(answers[0], { requestId: "w1", decision: "edit", text: "weather for [email]" });
  // The app asks again with the edited words: allowed without showing.
  s.receive(question("w2", { purpose: "web_search", host: "search.example", exactText: "weather for [email]", editable: true }));
  await settle();
  assert.deepEqual(answers[1], { requestId: "w2", decision: "allow_once" });
  assert.equal(s.current.value, null);
  // Skip still denies a blank edit.
  s.receive(question("w3", { purpose: "web_search", host: "search.example", exactText: "x", editable: true }));
  s.startEditing();
  s.edit("");
  await s.answer("deny");
  assert.deepEqual(answers[2], { requestId: "w3", decision: "deny" });
});

test("a failed answer keeps the question with its error line", async () => {
  const client = fakeClient({ network_consent_answer: () => { throw "the bridge is down"; } });
  const s = createConsentStore(client, () => consent);
  s.receive(question("q"));
  await s.answer("allow_once");
  assert.equal(s.current.value.requestId, "q");
  assert.equal(s.error.value, "Could not send your answer. Try again.");
  assert.equal(s.busy.value, false);
});

test("a receipt line and its heading are worded in the page's language, from the record's names", () => {
  const line = (over) => ({ host: "huggingface.co", purpose: "model download", kind: "a file request", result: "allowed",
    purposeName: "model_download", category: "file_request", outcome: "allowed", notAsked: false, ...over });
  for (const [e, en, ar] of [
    [line({}), ["Model download", "A file request", "Allowed"], ["تنزيل نموذج", "طلب ملف", "مسموح"]],
    [line({ outcome: "denied" }), ["Model download", "A file request", "Refused"], null],
    [line({ notAsked: true }), ["Model download", "A file request", "Not asked"], null],
    [line({ purposeName: "support_ticket", category: "query_text" }), ["Support ticket", "Your support message", "Allowed"], null],
  ]) {
    assert.deepEqual(receiptEntryWords(e, network, "this computer"), en);
    if (ar) assert.deepEqual(receiptEntryWords(e, arabic, "هذا الحاسوب"), ar);
  }
  assert.deepEqual([receiptTitle("today", null, network), receiptTitle("chat", null, network), receiptTitle("chat", "Trip", network)],
    ["Receipt for today", "Receipt for one chat", "Receipt for the chat “Trip”"]);
  assert.equal(receiptTitle("chat", "Trip", arabic), "إيصال المحادثة «Trip»");
});

test("a receipt's headline counts only the tries that connected, in every language", async () => {
  const { readdirSync } = await import("node:fs");
  const languages = readdirSync(new URL("../strings/", import.meta.url), { withFileTypes: true })
    .filter((d) => d.isDirectory() && d.name !== "tables").map((d) => d.name);
  assert.ok(languages.length >= 12, languages.join());
  for (const lang of languages) {
    const words = { ...network, ...(await import(`../strings/${lang}/network.js`)).default };
    const tried = receiptCounts({ connections: 0, notConnected: 2, bytesOut: 0, bytesIn: 0 }, words);
    assert.equal(tried.headline, fill(words.receiptLine, { count: fill(words.connectionMany, { n: 0 }), sent: "0 B", received: "0 B" }), lang);
    assert.equal(tried.notConnected, fill(words.notConnectedMany, { n: 2 }), lang);
    assert.match(tried.notConnected, /2/, lang);
    assert.equal(tried.nothingLeft, false, lang);
    assert.equal(receiptCounts({ connections: 1, notConnected: 1 }, words).notConnected, fill(words.notConnectedOne, { n: 1 }), lang);
    if (lang !== "en") assert.notEqual(words.notConnectedMany, network.notConnectedMany, `${lang} has its own words`);
  }
  assert.equal(receiptCounts({ connections: 2, notConnected: 0, bytesOut: 1500, bytesIn: 0 }, network).headline, "2 connections · 1.5 KB sent · 0 B received");
  assert.equal(receiptCounts({ connections: 2 }, network).notConnected, null);
  assert.equal(receiptCounts({ connections: 0, notConnected: 0 }, network).nothingLeft, true);
});

test("what left, by purpose and category: a server's test is not chat text", () => {
  for (const [entry, want] of [
    [{ purpose: "cloud_provider", category: "none", host: "llm.home.lan" }, network.serverTest],
    [{ purpose: "cloud_provider", category: "chat_text", host: "llm.home.lan" }, network.categories.chat_text],
    [{ purpose: "update_check", category: "none", host: "updates.example" }, network.categories.none],
    [{ purpose: "device_link", category: "chat_text", host: "phone" }, network.betweenDevices],
  ]) assert.equal(categoryText(entry, network, "this computer"), want, JSON.stringify(entry));
});
