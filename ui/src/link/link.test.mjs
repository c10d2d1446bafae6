// node --test: the link store against a scripted bridge (reads, the switch
// and its phases, newest-wins, the pairing poll, joining, removal, remote
// models) and the section's rules (error texts, status line, code and QR
// text checks, speed words).
import test from "node:test";
import assert from "node:assert/strict";
import t from "../strings/en/link.js";
import { createLinkStore } from "./link-store.js";
import { errorText } from "../ipc/errors.js";
import {
  linkErrorText, statusLine, shortDeviceId, normalizeCode, isPairingPayload, joinInput, speedWord, newlyPaired,
  SWITCH_TIMEOUT, SWITCH_LIMIT_MS, POLL_MS,
} from "./link-rules.js";

const ID = "ab".repeat(32);
// Answers of these kinds are the app's errors; a device's `kind` is not.
const ERROR_KINDS = new Set(["device_link", "write_blocked", "storage_failure"]);

// A bridge that answers each command from a script (a value, a function of
// the arguments, or a thrown error) and records the calls.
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
  let reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

// Timers on a clock the test moves.
function clock(start = 1_000_000) {
  let at = start;
  const pending = [];
  return {
    now: () => at,
    timers: {
      setTimer: (fn, ms) => { const h = { fn, due: at + ms }; pending.push(h); return h; },
      clearTimer: (h) => { const i = pending.indexOf(h); if (i >= 0) pending.splice(i, 1); },
    },
    pending,
    async advance(ms) {
      const until = at + ms;
      for (;;) {
        pending.sort((a, b) => a.due - b.due);
        const next = pending[0];
        if (!next || next.due > until) break;
        pending.shift();
        at = next.due;
        next.fn();
        await settle();
      }
      at = until;
      await settle();
    },
  };
}

const settle = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };

const status = (over = {}) => ({
  canServe: true, enabled: true, serving: true, name: "Desk", deviceId: ID, pairedCount: 0, pairingOpen: false,
  paused: false, connected: 0, connectedNames: [], ...over,
});
const client = (key, over = {}) => ({ role: "client", key, name: `Phone ${key}`, addr: "192.168.1.9:4000", pairedAt: 10, kind: "phone", ...over });

function storeOn(answers, over = {}) {
  const b = bridge(answers);
  const c = clock();
  const paired = [];
  const removed = [];
  const s = createLinkStore(b, {
    texts: () => t, timers: c.timers, now: c.now, onPaired: (d) => paired.push(d), onRemoved: (d) => removed.push(d), ...over,
  });
  return { s, b, c, paired, removed };
}

test("error texts by kind and code", () => {
  const dl = (code, reason) => ({ kind: "device_link", code, ...(reason ? { reason } : {}) });
  for (const [error, options, want] of [
    [dl("unreachable", "x"), {}, "Your computer is not reachable."],
    [dl("unreachable"), { device: "phone" }, "Your phone is not reachable."],
    [dl("unreachable", "No device on this Wi-Fi is showing that code."), { joining: true }, t.errors.joinUnreachable],
    [dl("blocked"), {}, t.errors.blocked],
    [dl("pair_closed"), {}, t.errors.pairClosed],
    [dl("not_paired"), { device: "tablet" }, "That tablet is not paired."],
    [dl("busy"), {}, "Your computer is still answering in this chat."],
    [dl("failed", "Tolvar is erasing everything on this device."), {}, "Tolvar is erasing everything on this device."],
    [dl("peer_limit_reached"), {}, t.errors.stopped],
    [SWITCH_TIMEOUT, {}, t.errors.tooLong],
    [{ kind: "write_blocked", reason: "storage custody is not verified" }, {}, t.errors.storage],
    [{ kind: "write_blocked" }, {}, t.errors.storage],
    ["storage custody is not verified", {}, t.errors.storage],
    [{ kind: "write_blocked", reason: "Tolvar is still starting" }, {}, "Tolvar is still starting. Try again in a moment."],
    [{ kind: "storage_failure", detail: "disk I/O error" }, {}, errorText({ kind: "storage_failure" })],
    ["", {}, t.errors.stopped],
  ]) {
    assert.equal(linkErrorText(error, t, options), want, JSON.stringify(error));
  }
});

test("the status line follows the switch phase, then the status", () => {
  for (const [state, want] of [
    [{ status: status(), phase: "enabling" }, t.status.turningOn],
    [{ status: status({ enabled: false }), phase: "disabling" }, t.status.turningOff],
    [{ status: null }, t.status.reading],
    [{ status: null, unreadable: true }, t.errors.stopped],
    [{ status: status({ enabled: false }) }, t.status.off],
    [{ status: status({ serving: false }) }, t.status.notListening],
    [{ status: status({ paused: true }) }, t.status.paused],
    [{ status: status({ connectedNames: ["Ana's phone"], pairedCount: 3 }) }, "Sharing your model with Ana's phone."],
    [{ status: status({ connectedNames: ["a", "b"], pairedCount: 3 }) }, "Sharing your model with 2 devices."],
    [{ status: status() }, t.status.waiting],
    [{ status: status({ pairedCount: 1 }) }, t.status.pairedOne],
    [{ status: status({ pairedCount: 4 }) }, "On. 4 devices are paired."],
  ]) {
    assert.equal(statusLine(state, t), want, JSON.stringify(state));
  }
  assert.equal(shortDeviceId("ABCDEFGHIJKLMNOPQRS"), "ABCD-EFGH-IJKL-MNOP");
  assert.equal(shortDeviceId(""), "");
});

test("typed codes and pasted QR texts are checked before anything is sent", () => {
  for (const [text, want] of [
    ["abcd efgh jkmn", "ABCD-EFGH-JKMN"],
    ["ABCD-EFGH-JKMN", "ABCD-EFGH-JKMN"],
    ["a-b-c-d\u3000efgh\u00a0jkmn", "ABCD-EFGH-JKMN"],
    ["ABCD-EFGH-JKM0", null], ["ABCD-EFGH-JKMI", null], ["ABCD-EFGH-JKMO", null], ["ABCD-EFGH-JKM1", null],
    ["ABCD-EFGH-JKMÉ", null], ["ABCD-EFGH-JKM", null], ["ABCD-EFGH-JKMNP", null],
  ]) {
    assert.equal(normalizeCode(text), want, text);
  }
  const payload = `tolvar-link/1|ABCD-EFGH-JKMN|${ID}|192.168.1.4:41000`;
  for (const [text, want] of [
    [payload, true],
    [`  ${payload}\n`, true],
    [`tolvar-link/1|ABCD-EFGH-JKMN|${ID.toUpperCase()}`, true],
    [`tolvar-link/1|ABCD-EFGH-JKMN|${ID}|`, true],
    [`${payload}|extra`, false],
    [`tolvar-link/2|ABCD-EFGH-JKMN|${ID}|192.168.1.4:41000`, false],
    [`tolvar-link/1|ABCD-EFGH-JKMN|${ID.slice(1)}|192.168.1.4:41000`, false],
    [`tolvar-link/1|ABCD-EFGH-JKMN|${ID}a|192.168.1.4:41000`, false],
    [`tolvar-link/1|ABCD-EFGH-JKMN|${"g".repeat(64)}`, false],
    [`tolvar-link/1|ABCD-0FGH-JKMN|${ID}`, false],
  ]) {
    assert.equal(isPairingPayload(text), want, text);
  }
  assert.deepEqual(joinInput("  \u3000 ", t), { problem: t.errors.typeFirst });
  assert.deepEqual(joinInput(" abcd efgh jkmn ", t), { code: "abcd efgh jkmn" });
  assert.deepEqual(joinInput(`${payload} `, t), { code: payload });
  assert.deepEqual(joinInput("HELLO", t), { problem: t.errors.notACode });
  assert.deepEqual(joinInput(`${payload}|x`, t), { problem: t.errors.notACode });
});

test("speed words and newly paired clients", () => {
  for (const [tps, want] of [[20, "Fast"], [55.5, "Fast"], [19.9, "Usable"], [8, "Usable"], [7.9, "Slow"], [0, t.speed.unmeasured], [null, t.speed.unmeasured], [undefined, t.speed.unmeasured], ["x", t.speed.unmeasured]]) {
    assert.equal(speedWord(tps, t), want, String(tps));
  }
  const before = new Map([["a", { name: "Phone a", addr: "192.168.1.9:4000" }], ["b", { name: "Phone b", addr: "192.168.1.9:4000" }]]);
  const after = [
    client("a"),
    client("b", { addr: "192.168.1.10:4000", pairedAt: 30 }),
    client("c", { pairedAt: 20 }),
    { role: "server", key: "s", name: "Laptop", pairedAt: 99 },
  ];
  assert.deepEqual(newlyPaired(before, after).map((d) => d.key), ["b", "c"]);
});

test("reading: a failed status read marks it unreadable only while none is known; a failed device read keeps the list", async () => {
  let fail = true;
  const { s } = storeOn({
    link_status: () => (fail ? { kind: "device_link", code: "failed" } : status()),
    link_devices: () => (fail ? { kind: "storage_failure", detail: "x" } : [client("a")]),
  });
  await s.read();
  assert.equal(s.unreadable.value, true);
  assert.equal(s.available.value, null);
  fail = false;
  await s.read();
  assert.deepEqual([s.unreadable.value, s.available.value, s.devices.value.length], [false, true, 1]);
  fail = true;
  await s.read();
  assert.deepEqual([s.unreadable.value, s.status.value.name, s.devices.value.length], [false, "Desk", 1]);
});

test("a build without the link commands reads as not available, in each way the app says so", async () => {
  for (const answer of [
    undefined,
    "Command link_status not allowed by ACL",
    { kind: "not_implemented", task: "network, link, sync and extensions" },
  ]) {
    const { s } = storeOn(answer === undefined ? {} : { link_status: () => { throw answer; }, link_devices: [] });
    await s.read();
    assert.deepEqual([s.available.value, s.unreadable.value], [false, false], JSON.stringify(answer));
  }
  // Another command's absence is a failure of this one, not absence.
  const { s } = storeOn({ link_status: () => { throw "Command link_devices not found"; }, link_devices: [] });
  await s.read();
  assert.deepEqual([s.available.value, s.unreadable.value], [null, true]);
});

test("switching: the phase while it runs, the reply as status, off drops the offer", async () => {
  const enable = deferred();
  const { s, b } = storeOn({
    link_status: status({ enabled: false }), link_devices: [],
    link_enable: () => enable.promise, link_disable: status({ enabled: false }),
    link_pair_start: { code: "ABCD-EFGH-JKMN", payload: "p", expiresAt: 2_000_000 },
  });
  await s.read();
  const on = s.setSharing(true);
  await settle();
  assert.equal(s.phase.value, "enabling");
  assert.equal(s.busy.value, true);
  assert.equal(await s.setSharing(false), null, "a second action waits for none: it is refused while busy");
  // A read that started before the switch answered, and answers after it
  // with the old state, does not undo the switch.
  const stale = deferred();
  b.answers.link_status = () => stale.promise;
  const read = s.read();
  enable.resolve(status());
  assert.equal(await on, true);
  stale.resolve(status({ enabled: false }));
  await read;
  b.answers.link_status = status();
  assert.deepEqual([s.phase.value, s.busy.value, s.status.value.enabled], [null, false, true]);
  await s.startPairing();
  assert.ok(s.offer.value);
  b.answers.link_status = status({ enabled: false });
  assert.equal(await s.setSharing(false), true);
  assert.deepEqual([s.status.value.enabled, s.offer.value], [false, null]);
  assert.deepEqual(b.calls.filter(([c]) => c.startsWith("link_e") || c.startsWith("link_d") && c !== "link_devices").map(([c]) => c), ["link_enable", "link_disable"]);
});

test("a switch that takes longer than its limit says so, and the newest switch wins over its late reply", async () => {
  const slow = deferred();
  const { s, c, b } = storeOn({
    link_status: status({ enabled: false }), link_devices: [],
    link_enable: () => slow.promise, link_disable: status({ enabled: false }),
  });
  await s.read();
  const on = s.setSharing(true);
  await c.advance(SWITCH_LIMIT_MS - 1);
  assert.equal(s.phase.value, "enabling");
  await c.advance(1);
  assert.equal(await on, null);
  assert.deepEqual(s.error.value, { place: "sharing", text: t.errors.tooLong });
  assert.equal(s.phase.value, null);
  assert.ok(b.count("link_status") >= 2, "the page reads the status to learn the outcome");
  assert.equal(await s.setSharing(false), true);
  assert.equal(s.status.value.enabled, false);
  slow.resolve(status({ enabled: true }));
  await settle();
  assert.equal(s.status.value.enabled, false, "the older switch's late answer is dropped");
});

test("a switch's error is its sentence at the switch", async () => {
  const { s } = storeOn({
    link_status: status({ enabled: false }), link_devices: [],
    link_enable: { kind: "write_blocked", reason: "storage custody is not verified" },
  });
  await s.read();
  assert.equal(await s.setSharing(true), null);
  assert.deepEqual(s.error.value, { place: "sharing", text: t.errors.storage });
  assert.equal(s.status.value.enabled, false);
});

test("pairing: the poll sees a new client, names the newest and asks the sync question", async () => {
  const offer = { code: "ABCD-EFGH-JKMN", payload: `tolvar-link/1|ABCD-EFGH-JKMN|${ID}|192.168.1.4:41000`, expiresAt: 1_000_000 + 300_000 };
  const { s, b, c, paired } = storeOn({
    link_status: status({ pairingOpen: true }), link_devices: [client("a")],
    link_pair_start: offer,
  });
  assert.equal(await s.startPairing(), true);
  assert.deepEqual(b.calls.find(([cmd]) => cmd === "link_pair_start"), ["link_pair_start", { kind: "computer" }]);
  assert.equal(s.offer.value, offer);
  const reads = b.count("link_status");
  await c.advance(POLL_MS - 1);
  assert.equal(b.count("link_status"), reads);
  await c.advance(1);
  assert.equal(b.count("link_status"), reads + 1);
  assert.ok(s.offer.value, "nothing changed: the offer stays");
  // The same client pairs again from another address, and a new one arrives.
  b.answers.link_devices = [client("a", { addr: "192.168.1.20:4000", pairedAt: 50 }), client("z", { pairedAt: 40 })];
  await c.advance(POLL_MS);
  assert.equal(s.offer.value, null);
  assert.equal(s.message.value, "Phone a is connected.");
  assert.deepEqual(paired.map((d) => d.key), ["a"]);
  const after = b.calls.length;
  await c.advance(POLL_MS * 3);
  assert.equal(b.calls.length, after, "the poll stopped with the offer");
});

test("pairing: the code runs out, or the app closes the offer; cancel drops it even when the app fails", async () => {
  for (const [open, wait, note] of [[true, 300_000 + POLL_MS, t.runOut], [false, POLL_MS, t.noLongerOpen]]) {
    const { s, b, c } = storeOn({
      link_status: status({ pairingOpen: true }), link_devices: [],
      link_pair_start: { code: "ABCD-EFGH-JKMN", payload: "x", expiresAt: 1_000_000 + 300_000 },
    });
    await s.startPairing();
    b.answers.link_status = status({ pairingOpen: open });
    await c.advance(wait - POLL_MS);
    assert.ok(s.offer.value, note);
    await c.advance(POLL_MS);
    assert.deepEqual([s.offer.value, s.note.value], [null, note]);
    assert.equal(c.pending.length, 0);
  }
  const { s, b, c } = storeOn({
    link_status: status({ pairingOpen: true }), link_devices: [],
    link_pair_start: { code: "ABCD-EFGH-JKMN", payload: "x", expiresAt: 1_000_000 + 300_000 },
    link_pair_cancel: { kind: "device_link", code: "failed" },
  });
  await s.startPairing();
  await s.cancelPairing();
  assert.deepEqual([s.offer.value, s.error.value, b.count("link_pair_cancel"), c.pending.length], [null, null, 1, 0]);
});

test("the poll runs only while the section is shown", async () => {
  const { s, b, c } = storeOn({
    link_status: status({ pairingOpen: true }), link_devices: [],
    link_pair_start: { code: "ABCD-EFGH-JKMN", payload: "x", expiresAt: 1_000_000 + 300_000 },
  });
  await s.startPairing();
  s.detach();
  const reads = b.count("link_status");
  await c.advance(POLL_MS * 3);
  assert.equal(b.count("link_status"), reads);
  s.attach();
  await c.advance(POLL_MS);
  assert.equal(b.count("link_status"), reads + 1);
});

test("connecting: input checks send nothing; the app's refusal is the joining sentence; success names the computer", async () => {
  const computer = { role: "server", key: ID, name: "Study", pairedAt: 5, addr: "192.168.1.4:41000", kind: "computer" };
  const { s, b, paired } = storeOn({
    link_status: status(), link_devices: [computer], link_models: [],
    link_pair_join: ({ code }) => (code === "ABCD-EFGH-JKMN" ? computer : { kind: "device_link", code: "unreachable", reason: "No device on this Wi-Fi is showing that code." }),
  });
  for (const [text, problem] of [["", t.errors.typeFirst], ["  ", t.errors.typeFirst], ["0000-1111-OOOO", t.errors.notACode]]) {
    assert.equal(await s.join(text), false);
    assert.deepEqual(s.error.value, { place: "connect", text: problem });
  }
  assert.equal(b.count("link_pair_join"), 0);
  assert.equal(await s.join("WXYZ-WXYZ-WXYZ"), false);
  assert.deepEqual(s.error.value, { place: "connect", text: t.errors.joinUnreachable });
  assert.equal(await s.join(" ABCD-EFGH-JKMN "), true);
  assert.deepEqual(b.calls.filter(([c]) => c === "link_pair_join").at(-1), ["link_pair_join", { code: "ABCD-EFGH-JKMN", kind: "computer" }]);
  assert.deepEqual([s.error.value, s.message.value], [null, "Connected to Study."]);
  assert.ok(b.count("link_models") >= 1);
  assert.deepEqual(paired.map((d) => [d.key, d.role]), [[ID, "server"]]);
});

test("removing a device, and the error at its list", async () => {
  const phone = client("a");
  const computer = { role: "server", key: "s", name: "Study", pairedAt: 5, kind: "computer" };
  const { s, b, removed } = storeOn({
    link_status: status(), link_devices: [phone, computer], link_models: [],
    link_remove: ({ key }) => (key === "a" ? true : { kind: "device_link", code: "unreachable" }),
  });
  await s.read();
  b.answers.link_devices = [computer];
  assert.equal(await s.remove(phone), true);
  assert.deepEqual(b.calls.find(([c]) => c === "link_remove"), ["link_remove", { key: "a", role: "client" }]);
  assert.deepEqual([s.message.value, s.devices.value.length, removed.map((d) => d.key)], ["Phone a was removed.", 1, ["a"]]);
  assert.equal(b.count("link_models"), 0, "a client has no models to read");
  assert.equal(await s.remove(computer), null);
  assert.deepEqual(s.error.value, { place: "computers", text: "Your computer is not reachable." });
  assert.deepEqual(removed.map((d) => d.key), ["a"]);
});

test("remote models: one shared read; an asleep computer keeps its models without speeds; a failed read marks all unreachable", async () => {
  const first = deferred();
  let answer = () => first.promise;
  const { s, b } = storeOn({ link_models: () => answer() });
  const both = [s.readModels(), s.readModels()];
  first.resolve([{ key: "s", name: "Study", kind: "computer", reachable: true, problem: "", models: [{ id: "m", name: "M", tps: 30 }] }]);
  await Promise.all(both);
  assert.equal(b.count("link_models"), 1);
  assert.equal(s.modelsRead.value, true);
  answer = () => [{ key: "s", name: "Study", kind: "computer", reachable: false, problem: "asleep", models: [] }];
  await s.readModels();
  assert.deepEqual(s.models.value[0].models, [{ id: "m", name: "M" }]);
  answer = () => ({ kind: "device_link", code: "failed" });
  await s.readModels();
  assert.deepEqual(s.models.value, [{ key: "s", name: "Study", kind: "computer", reachable: false, problem: "Your computer is not reachable.", models: [] }]);
});

test("renaming saves through the app and says so", async () => {
  const { s, b } = storeOn({ link_status: status(), link_devices: [], link_set_name: ({ name }) => status({ name }) });
  assert.equal(await s.setName("  Kitchen "), true);
  assert.deepEqual(b.calls.at(-1), ["link_set_name", { name: "Kitchen" }]);
  assert.deepEqual([s.status.value.name, s.message.value], ["Kitchen", t.nameSaved]);
});
