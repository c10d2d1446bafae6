// node --test: the sync store against a scripted bridge (reading, one action
// at a time, "Sync now" marks, asking, removal) and the sync section's words
// (peer status and detail lines, the quiet line, time words).
import test from "node:test";
import assert from "node:assert/strict";
import t from "../strings/en/link.js";
import ar from "../strings/ar/link.js";
import { fill } from "../strings/language.js";
import { createSyncStore } from "./sync-store.js";
import { peerStatusLine, peerDetailLines, quietLine, timeWords, numberWords, NO_SYNC } from "./link-rules.js";

const ERROR_KINDS = new Set(["device_link", "write_blocked", "storage_failure", "not_implemented"]);

function bridge(answers) {
  const calls = [];
  return {
    calls,
    answers,
    count: (command) => calls.filter(([c]) => c === command).length,
    call: async (command, args) => {
      calls.push([command, args]);
      if (!(command in answers)) throw `Command ${command} not found`;
      const answer = answers[command];
      const value = typeof answer === "function" ? await answer(args) : answer;
      if (value instanceof Error || ERROR_KINDS.has(value?.kind)) throw value;
      return value;
    },
  };
}

function deferred() {
  let resolve;
  const promise = new Promise((a) => { resolve = a; });
  return { promise, resolve };
}

const peer = (over = {}) => ({
  key: "k1", name: "Ana's phone", kind: "phone", role: "client", state: "in_sync", progress: null, syncedAt: null, lastSeenAt: null,
  forgetsWaiting: 0, clockOffMinutes: null, tooStale: false, waitingForWifi: false, allow: true, peerAllows: true, keyState: "agreed",
  lastError: null, path: undefined, ...over,
});
const syncStatus = (peers = [], over = {}) => ({ enabled: true, deviceId: "d".repeat(32), peers, mobileData: "chats_memory", metered: false, oldPairings: [], keyPrompts: [], ...over });

const NOW = Date.UTC(2026, 5, 10, 15, 30, 0);

test("reading: the first failed read is taken as no sync; a missing command as not in this build; a later failure keeps the status", async () => {
  let answer = { kind: "storage_failure", detail: "x" };
  const b = bridge({ sync_status: () => answer });
  const s = createSyncStore(b, { texts: () => t });
  await s.read();
  assert.deepEqual(s.status.value, NO_SYNC);
  answer = syncStatus([peer()]);
  await s.read();
  assert.equal(s.status.value.peers.length, 1);
  answer = { kind: "storage_failure", detail: "x" };
  await s.read();
  assert.equal(s.status.value.peers.length, 1);
  for (const answers of [{}, { sync_status: { kind: "not_implemented", task: "network, link, sync and extensions" } }]) {
    // A new pairing asks before anything read the status: nothing is asked.
    const b = bridge({ ...answers, sync_pairing_ask: null });
    const absent = createSyncStore(b, { texts: () => t });
    assert.equal(await absent.ask({ key: "k", name: "n" }), false);
    assert.deepEqual([absent.available.value, absent.status.value, absent.error.value, b.count("sync_pairing_ask")], [false, null, null, 0]);
  }
});

test("only the newest status read is applied", async () => {
  const first = deferred();
  const answers = [first.promise, syncStatus([peer({ name: "new" })])];
  const s = createSyncStore(bridge({ sync_status: () => answers.shift() }), { texts: () => t });
  const older = s.read();
  await s.read();
  first.resolve(syncStatus([peer({ name: "old" })]));
  await older;
  assert.equal(s.status.value.peers[0].name, "new");
});

test("one sync action at a time; success reads the status, failure keeps the reply's message or the plain sentence", async () => {
  const slow = deferred();
  const b = bridge({
    sync_status: syncStatus([peer()]),
    sync_set_allow: () => slow.promise,
    sync_answer_prompt: { kind: "device_link", code: "not_paired", reason: "This device is not paired." },
    sync_forget_peer: () => { throw new Error(""); },
  });
  const s = createSyncStore(b, { texts: () => t });
  const allow = s.setAllow("k1", false);
  assert.equal(await s.answerPrompt("k1", true), false, "refused while the first runs");
  assert.equal(b.count("sync_answer_prompt"), 0);
  slow.resolve(false);
  assert.equal(await allow, true);
  assert.deepEqual(b.calls.map(([c]) => c), ["sync_set_allow", "sync_status"]);
  assert.equal(await s.answerPrompt("k1", true), false);
  assert.equal(s.error.value, "This device is not paired.");
  assert.equal(await s.forget("k1"), false);
  assert.equal(s.error.value, t.sync.failed);
  assert.equal(s.busy.value, false);
});

test("Sync now marks the peer checking, then agreed on success or nothing on failure", async () => {
  const gate = deferred();
  let fail = false;
  const b = bridge({ sync_status: syncStatus([peer()]), sync_now: () => gate.promise.then(() => (fail ? { kind: "device_link", code: "unreachable", reason: "Your phone is not reachable." } : null)) });
  const s = createSyncStore(b, { texts: () => t });
  const run = s.syncNow("k1");
  assert.deepEqual(s.marks.value, { k1: "checking" });
  gate.resolve();
  assert.equal(await run, true);
  assert.deepEqual(s.marks.value, { k1: "agreed" });
  assert.deepEqual(b.calls[0], ["sync_now", { key: "k1" }]);
  fail = true;
  assert.equal(await s.syncNow("k1"), false);
  assert.deepEqual(s.marks.value, {});
  assert.equal(s.error.value, "Your phone is not reachable.");
});

test("asking records the peer for this run and drops it again on error; the dialog asks then answers yes", async () => {
  let refuse = true;
  const b = bridge({
    sync_status: syncStatus(),
    sync_pairing_ask: () => (refuse ? { kind: "write_blocked", reason: "Tolvar is still starting" } : null),
    sync_answer_prompt: true,
  });
  const s = createSyncStore(b, { texts: () => t });
  const device = { key: "k9", name: "Study", kind: "computer", role: "server" };
  assert.equal(await s.ask(device), false);
  assert.deepEqual(s.asked.value, []);
  refuse = false;
  assert.equal(await s.enable(device), true);
  assert.deepEqual(s.asked.value, ["k9"]);
  assert.deepEqual(b.calls.filter(([c]) => c !== "sync_status"), [
    ["sync_pairing_ask", { peerKey: "k9", name: "Study", kind: "computer", role: "server" }],
    ["sync_pairing_ask", { peerKey: "k9", name: "Study", kind: "computer", role: "server" }],
    ["sync_answer_prompt", { peerKey: "k9", turnOn: true }],
  ]);
});

test("removing a synced device: its pairing, then the peer; an already-gone reply while still listed fails", async () => {
  for (const [removed, listed, ok] of [[true, true, true], [false, false, true], [false, true, false], [{ kind: "device_link", code: "failed", reason: "x" }, true, false]]) {
    const b = bridge({ sync_status: syncStatus([peer()]), link_remove: removed, sync_forget_peer: null });
    const s = createSyncStore(b, { texts: () => t, linkDevices: () => (listed ? [{ key: "k1", role: "server" }] : []) });
    assert.equal(await s.removePeer(peer({ role: "server" })), ok, JSON.stringify([removed, listed]));
    assert.deepEqual(b.calls[0], ["link_remove", { key: "k1", role: "server" }]);
    assert.equal(b.count("sync_forget_peer"), ok ? 1 : 0);
    assert.equal(s.removed.value, ok ? "Ana's phone removed." : null);
    assert.equal(s.error.value, ok ? null : t.sync.failed);
  }
});

test("a device removed from the link lists forgets its sync peer only when one exists", async () => {
  const b = bridge({ sync_status: syncStatus([peer()]), sync_forget_peer: null });
  const s = createSyncStore(b, { texts: () => t });
  await s.read();
  await s.forgetRemoved({ key: "other" });
  assert.equal(b.count("sync_forget_peer"), 0);
  await s.forgetRemoved({ key: "k1" });
  assert.deepEqual(b.calls.find(([c]) => c === "sync_forget_peer"), ["sync_forget_peer", { peerKey: "k1" }]);
});

test("time words", () => {
  const env = { now: NOW, lang: "en" };
  assert.equal(timeWords(NOW - 59_000, t, env), "just now");
  assert.match(timeWords(NOW - 60_000, t, env), /^\d\d:\d\d|\d\d:\d\d\s?[AP]M$/);
  assert.equal(timeWords(NOW - 3 * 86_400_000, t, env), new Intl.DateTimeFormat("en", { day: "numeric", month: "short" }).format(new Date(NOW - 3 * 86_400_000)));
  assert.equal(timeWords(null, t, env), "");
});

test("peer status lines", () => {
  const env = { now: NOW, lang: "en" };
  for (const [over, want] of [
    [{ allow: false, state: "in_sync" }, t.sync.off],
    [{ peerAllows: false }, "Waiting for Ana's phone"],
    [{}, "In sync"],
    [{ state: "syncing", progress: { done: 1200, total: 5000 } }, "Syncing 1,200 of 5,000"],
    [{ state: "syncing" }, "Syncing"],
    [{ state: "not_reachable" }, "Not reachable."],
    [{ state: "not_reachable", syncedAt: NOW - 10_000 }, "Not reachable, last synced just now"],
    [{ state: "paused" }, "Paused"],
    [{ state: "needs_attention" }, "Needs attention"],
  ]) {
    assert.equal(peerStatusLine(peer(over), t, env), want, JSON.stringify(over));
  }
});

test("peer detail lines in order, alerts marked", () => {
  const env = { now: NOW, lang: "en" };
  const lines = (over, mark = null) => peerDetailLines(peer(over), t, { ...env, mark });
  assert.deepEqual(lines({ path: "same_network", syncedAt: NOW - 5_000 }, "agreed"), [
    { text: "On the same network" }, { text: "Last synced just now" }, { text: "In sync with Ana's phone, just now" },
  ]);
  assert.deepEqual(lines({ path: "private_network" }, "checking"), [{ text: "On a private network" }, { text: "Checking Ana's phone" }]);
  assert.deepEqual(lines({ path: "none", syncedAt: NOW - 5_000, lastError: "did not turn it on" }), [
    { text: t.sync.noPath }, { text: "Ana's phone did not turn it on.", alert: true },
  ]);
  assert.deepEqual(lines({ state: "not_reachable", forgetsWaiting: 3, lastSeenAt: NOW - 1_000, waitingForWifi: true, clockOffMinutes: 12, tooStale: true, lastError: "clock" }), [
    { text: "clock", alert: true },
    { text: "3 forgets waiting" },
    { text: "Forgotten here. Not yet forgotten on Ana's phone (last seen just now). It will be forgotten there the next time it connects." },
    { text: "Waiting for Wi-Fi." },
    { text: "The clock on Ana's phone is off by 12 minutes. Set its date and time to automatic, then sync again.", alert: true },
    { text: "Ana's phone has been away too long to merge safely. Remove it and pair it again.", alert: true },
  ]);
  assert.deepEqual(lines({ forgetsWaiting: 1 }), [{ text: "1 forget waiting" }]);
  // Without a path, the state says whether the peer is reachable.
  assert.deepEqual(lines({ syncedAt: NOW - 5_000 }), [{ text: "Last synced just now" }]);
  assert.deepEqual(lines({ state: "not_reachable", syncedAt: NOW - 5_000 }), []);
});

test("the app's clock refusal, kept as its English last error, is the clock line in the page's language", () => {
  const said = "The clock on Study tablet is off by 7 minutes. Set its date and time to automatic, then sync again.";
  const refused = peer({ name: "Study tablet", state: "needs_attention", syncedAt: NOW - 5_000, path: "same_network", lastError: said });
  for (const [lang, texts] of [["en", t], ["ar", ar]]) {
    const lines = peerDetailLines(refused, texts, { now: NOW, lang });
    assert.deepEqual(lines.filter((l) => l.alert), [
      { text: fill(texts.sync.clock, { device: "Study tablet", n: numberWords(7, lang) }), alert: true },
    ], lang);
  }
  // Any other error stays as the app wrote it.
  const other = "The clock on Study tablet is wrong.";
  assert.deepEqual(peerDetailLines(peer({ lastError: other }), ar, { now: NOW, lang: "ar" }), [{ text: other, alert: true }]);
});

test("a round that refused or left out rows, kept as its English last error, is said in the page's language with what was left out here", () => {
  const cut = "Some changes did not sync: 4 refused, 2 left out of full lists.";
  const here = `${cut.slice(0, -1)}. Left out here: "b8", 2026-12-31T21:46:05.998Z "B14 notes…".`;
  for (const [lang, texts] of [["en", t], ["ar", ar]]) {
    const said = (lastError) => peerDetailLines(peer({ state: "needs_attention", lastError }), texts, { now: NOW, lang });
    const counts = { text: fill(texts.sync.notAllSynced, { refused: numberWords(4, lang), leftOut: numberWords(2, lang) }), alert: true };
    assert.deepEqual(said(cut), [counts], lang);
    assert.deepEqual(said(here), [counts, { text: fill(texts.sync.leftOutHere, { names: '"b8", 2026-12-31T21:46:05.998Z "B14 notes…"' }), alert: true }], lang);
    assert.ok(!said(here).some((l) => l.text.includes("Some changes did not sync")) || lang === "en", lang);
    // Rows of this device the peer refused are said with the peer's name;
    // a round that refused nothing here says no empty counts.
    const there = (n) => ({ text: fill(texts.sync.refusedThere, { device: "Ana's phone", n: numberWords(n, lang) }), alert: true });
    assert.deepEqual(said("Some changes did not sync: 0 refused, 0 left out of full lists. Refused by the other device: 1."), [there(1)], lang);
    assert.deepEqual(said(`${cut.slice(0, -1)}. Refused by the other device: 3. Left out here: "b8".`),
      [counts, there(3), { text: fill(texts.sync.leftOutHere, { names: '"b8"' }), alert: true }], lang);
    // Rows of this device that could not be sent for their stored text are
    // a line of their own, between the peer's refusals and the names.
    const damaged = (n) => ({ text: fill(texts.sync.notUnicodeHere, { n: numberWords(n, lang) }), alert: true });
    assert.deepEqual(said("Some changes did not sync: 0 refused, 0 left out of full lists. Not sent for text that is not Unicode: 2."),
      [damaged(2)], lang);
    assert.deepEqual(said(`${cut.slice(0, -1)}. Refused by the other device: 1. Not sent for text that is not Unicode: 1. Left out here: "b8".`),
      [counts, there(1), damaged(1), { text: fill(texts.sync.leftOutHere, { names: '"b8"' }), alert: true }], lang);
    // Rows refused for a clock that ran ahead say whose clock, by about how
    // many days, each a line of its own before the names.
    const peerAhead = (days) => ({ text: fill(texts.sync.clockAheadThere, { device: "Ana's phone", days }), alert: true });
    const ownAhead = (days) => ({ text: fill(texts.sync.clockAheadHere, { device: "Ana's phone", days }), alert: true });
    const manyDays = (n) => fill(texts.sync.aboutDays, { n: numberWords(n, lang) });
    assert.deepEqual(said("Some changes did not sync: 2 refused, 0 left out of full lists. The other device's clock ran ahead by about 3 days."),
      [{ text: fill(texts.sync.notAllSynced, { refused: numberWords(2, lang), leftOut: numberWords(0, lang) }), alert: true }, peerAhead(manyDays(3))], lang);
    assert.deepEqual(said(`Some changes did not sync: 0 refused, 0 left out of full lists. Refused by the other device: 1. This device's clock ran ahead by about 1 days. Left out here: "b8".`),
      [there(1), ownAhead(texts.sync.aboutOneDay), { text: fill(texts.sync.leftOutHere, { names: '"b8"' }), alert: true }], lang);
    assert.deepEqual(said(`${cut.slice(0, -1)}. Refused by the other device: 2. The other device's clock ran ahead by about 2 days. This device's clock ran ahead by about 5 days.`),
      [counts, there(2), peerAhead(manyDays(2)), ownAhead(manyDays(5))], lang);
    assert.ok(!peerAhead(manyDays(3)).text.includes("{"), lang);
  }
});

test("the quiet line picks attention first, then syncing, then in sync, among allowed answered peers", () => {
  const env = { now: NOW, lang: "en" };
  const line = (peers, over) => quietLine(syncStatus(peers, over), t, env);
  assert.equal(line([]), null);
  assert.equal(quietLine(NO_SYNC, t, env), null);
  assert.equal(line([peer({ state: "in_sync", syncedAt: NOW - 1000 })], { enabled: false }), null);
  assert.equal(line([peer({ key: "a", name: "A", syncedAt: NOW - 1000 }), peer({ key: "b", name: "B", state: "syncing" })]), "Checking B");
  assert.equal(line([peer({ key: "a", name: "A", state: "syncing" }), peer({ key: "b", name: "B", state: "not_reachable" })]), "Waiting for B");
  assert.equal(line([peer({ key: "a", name: "A", state: "needs_attention", allow: false }), peer({ key: "b", name: "B", syncedAt: NOW - 1000 })]), "In sync with B, just now");
  assert.equal(line([peer({ key: "a", name: "A", keyState: "asked", state: "needs_attention" }), peer({ key: "b", name: "B" })]), "Waiting for B");
  assert.equal(line([peer({ state: "paused" })], { keyPrompts: ["x"] }), null);
});
