// node --test: routes, the chrome rule, the model chip, the app-lock
// client's polls and texts, and the storage-key retry and erase.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage();
const { parseHash, hashOf, viewName, destinationOf } = await import("./router.js");
const { chromeFor, widthClass, heightClass } = await import("../platform/device.js");
const { modelChip, chipLabel, countText } = await import("./model-chip.js");
const { createAppLockClient, passwordProblem, STARTUP_CHANGED } = await import("./app-lock.js");
const { keyRetry, keyCondition, eraseLostKey, followStartupReport, startupReport } = await import("./startup-report.js");
const { navText } = await import("../strings/tables/nav.js");
const { destinationLabel, startAttention, todayCount, todayDue, modelsCount, settingsAttention } = await import("./attention.js");
const { signal } = await import("@preact/signals");
const { captureText, followQuickCapture } = await import("./quick-capture.js");
const { settingsText } = await import("../strings/tables/settings.js");

test("routes", () => {
  const flags = (on) => (name) => on.includes(name);
  for (const [hash, want, on = []] of [
    ["#/settings/danger", { view: "settings", param: "danger" }],
    ["#/chat/%E0", { view: "chat", param: null }],
    ["#/chat/t%2F1", { view: "chat", param: "t/1" }],
    ["#/today/x", { view: "today", param: null }],
    ["#/schedules", { view: "chat", param: null }],
    ["#/schedules", { view: "schedules", param: null }, ["schedules"]],
    ["#/nowhere", { view: "chat", param: null }],
    ["", { view: "chat", param: null }],
    ["#", { view: "chat", param: null }],
    ["#/", { view: "chat", param: null }],
    ["#/settings/", { view: "settings", param: null }],
    ["#/memory", { view: "memory", param: null }],
    ["#/<img src=x onerror=alert(1)>", { view: "chat", param: null }],
    ["#/chat/%3Cb%3E", { view: "chat", param: "<b>" }],
  ]) {
    assert.deepEqual(parseHash(hash, flags(on)), want, hash);
  }
  assert.equal(hashOf("chat", "a b/c"), "#/chat/a%20b%2Fc");
  assert.equal(hashOf("today", "x"), "#/today");
  assert.equal(viewName({ view: "chat", param: "secret-thread" }), "chat/thread");
  assert.equal(viewName({ view: "settings", param: "danger" }), "settings/danger");
  assert.equal(destinationOf("network"), "settings");
});

test("the chrome rule", () => {
  for (const [w, h, coarse, width, chrome] of [
    [1023, 800, false, "tablet", "drawer"],
    [1024, 800, false, "desktop", "rail"],
    [599, 800, false, "phone", "tabs"],
    [800, 1000, true, "tablet", "tabs"],
    [900, 450, true, "tablet", "tabs"],
    [1000, 700, false, "tablet", "drawer"],
    [1300, 450, true, "desktop", "rail"],
  ]) {
    assert.equal(widthClass(w), width, `${w}x${h}`);
    assert.equal(chromeFor(w, h, coarse).chrome, chrome, `${w}x${h} ${coarse}`);
  }
  assert.equal(chromeFor(800, 1000, true).portraitTouch, true);
  assert.equal(chromeFor(1023, 800, false).portraitTouch, false);
  assert.equal(heightClass(479), "compact");
  assert.equal(heightClass(0), "regular");
});

test("the model chip", () => {
  const t = navText;
  const cases = [
    [{}, { name: "No model yet", state: "Choose a model", dot: "warn" }],
    [{ engine: { type: "starting", model: "m1" }, names: { m1: "Mistral" } }, { name: "Mistral", state: "Loading…", dot: "busy" }],
    [{ engine: { type: "starting" } }, { name: "Models", state: "Loading…", dot: "busy" }],
    [{ downloads: [{ modelId: "q", name: "Qwen", state: "running", received: 50, total: 200 }], engine: { type: "starting" } },
      { name: "Qwen", state: "Downloading · 25%", dot: "busy" }],
    [{ downloads: [{ modelId: "q", name: "Qwen", state: "queued", received: 0, total: 200 }], consentAsksAbout: "q", installed: { name: "Local" } },
      { name: "Local", state: "Local · not loaded", dot: "ready" }],
    [{ status: { kind: "error" } }, { name: "Models", state: "needs a look", dot: "error" }],
    [{ remote: { name: "Office server" }, installed: { name: "Local" } }, { name: "Office server", state: "Remote · ready", dot: "ready" }],
    [{ installed: { id: "g", name: "Gemma" } }, { name: "Gemma", state: "Local · not loaded", dot: "ready" }],
    [{ installed: { id: "g", name: "Gemma" }, engine: { type: "ready", model: "g" } }, { name: "Gemma", state: "Local · ready", dot: "ready" }],
    [{ installed: { id: "g", name: "Gemma" }, engine: { type: "ready", model: "other" } }, { name: "Gemma", state: "Local · not loaded", dot: "ready" }],
    [{ installed: { id: "g", name: "Gemma" }, engine: { type: "stopped", model: "g" } }, { name: "Gemma", state: "Local · not loaded", dot: "ready" }],
  ];
  for (const [input, want] of cases) assert.deepEqual(modelChip(input, t), want, JSON.stringify(input));
  assert.equal(chipLabel(modelChip({}, t), t), "No model yet, Choose a model. Open Models");
  assert.deepEqual([countText(0), countText(1), countText(99), countText(100)], [null, "1", "99", "99+"]);
});

// Timers the test runs by hand.
function clock() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimer: (fn, ms) => {
      const id = next++;
      timers.set(id, { fn, at: now + ms, ms });
      return id;
    },
    clearTimer: (id) => timers.delete(id),
    pending: () => [...timers.values()].map((t) => t.ms),
    async advance(ms) {
      now += ms;
      for (const [id, t] of [...timers]) {
        if (t.at <= now) {
          timers.delete(id);
          await t.fn();
        }
      }
    },
  };
}

const settle = () => new Promise((r) => setImmediate(r));

test("app-lock polls: 500 ms while starting or locked, 15 s while open, one timer at a time", async () => {
  const c = clock();
  const states = ["pending", "pending", "locked", "open"];
  const calls = [];
  const firstOpens = [];
  const call = async (command) => {
    calls.push(command);
    if (command === "app_lock_status") return { state: states.length > 1 ? states.shift() : states[0] };
    return null;
  };
  const lock = createAppLockClient({ call, ...c, target: null });
  lock.onFirstOpen(() => firstOpens.push(1));
  lock.start();
  await settle();
  assert.equal(lock.gate.value, "starting");
  assert.deepEqual(c.pending(), [500]);
  await c.advance(500);
  await settle();
  assert.deepEqual(c.pending(), [500]);
  await c.advance(500);
  await settle();
  assert.equal(lock.gate.value, "locked");
  assert.deepEqual(c.pending(), [500]);
  await c.advance(500);
  await settle();
  assert.equal(lock.gate.value, "open");
  assert.deepEqual(c.pending(), [15000]);
  await lock.refresh();
  assert.deepEqual(c.pending(), [15000], "a refresh replaces the timer");
  assert.equal(firstOpens.length, 1);
  lock.stop();
  assert.deepEqual(c.pending(), []);
});

test("when the app says start-up changed, the gate and the report are read at once; the polls stay", async () => {
  const c = clock();
  const target = new EventTarget();
  let lockState = "pending";
  const lock = createAppLockClient({ call: async () => ({ state: lockState }), ...c, target });
  lock.start();
  await settle();
  assert.equal(lock.gate.value, "starting");
  assert.deepEqual(c.pending(), [500], "the poll stays as the fallback");
  lockState = "off";
  target.dispatchEvent(new Event(STARTUP_CHANGED));
  await settle();
  assert.equal(lock.gate.value, "open", "no wait for the next poll");
  assert.deepEqual(c.pending(), [15000]);
  lock.stop();

  let starting = true;
  const reads = [];
  const stop = followStartupReport(async (command) => {
    reads.push(command);
    return { starting };
  }, target);
  await settle();
  assert.equal(startupReport.value.starting, true);
  starting = false;
  target.dispatchEvent(new Event(STARTUP_CHANGED));
  await settle();
  assert.equal(startupReport.value.starting, false, "no wait for the 5 s poll");
  target.dispatchEvent(new Event(STARTUP_CHANGED));
  await settle();
  assert.equal(reads.length, 2, "a settled report is not read again");
  stop();
});

test("app-lock: unavailable lets the person in; a failing read never opens", async () => {
  const c = clock();
  let answer = { state: "unavailable" };
  const lock = createAppLockClient({ call: async () => { if (answer instanceof Error) throw answer; return answer; }, ...c, target: null });
  await lock.refresh();
  assert.equal(lock.gate.value, "open");
  answer = new Error("gone");
  await lock.refresh();
  assert.equal(lock.gate.value, "starting");
  assert.deepEqual(c.pending(), [500]);
});

test("app-lock: passwords and activity", async () => {
  const c = clock();
  const calls = [];
  let right = false;
  const call = async (command, args) => {
    calls.push(command);
    if (command === "app_lock_unlock") return args.password === "correct horse" ? (right = true) : false;
    if (command === "app_lock_status") return { state: right ? "open" : "locked" };
    return null;
  };
  const lock = createAppLockClient({ call, ...c, target: null });
  await lock.refresh();
  await lock.unlockPassword("wrong");
  assert.equal(lock.error.value, "That password is not right.");
  assert.equal(lock.gate.value, "locked");
  assert.equal(lock.busy.value, false);
  await lock.unlockPassword("correct horse");
  assert.equal(lock.gate.value, "open");
  assert.equal(lock.error.value, null);
  calls.length = 0;
  for (let i = 0; i < 10; i += 1) {
    lock.noteActivity();
    await c.advance(2000);
  }
  assert.equal(calls.filter((x) => x === "app_lock_activity").length, 1);
  await c.advance(15000);
  lock.noteActivity();
  assert.equal(calls.filter((x) => x === "app_lock_activity").length, 2);
  const failing = createAppLockClient({ call: async (cmd) => { if (cmd === "app_lock_unlock") throw "busy"; return { state: "locked" }; }, ...c, target: null });
  await failing.unlockPassword("x");
  assert.equal(failing.error.value, "Could not check your password. Try again.");
  const disabling = createAppLockClient({ call: async () => { throw { reason: "That password is not right." }; }, ...c, target: null });
  assert.equal(await disabling.disable("nope"), false);
  assert.equal(disabling.error.value, "That password is not right.");
  assert.equal(await disabling.changePassword("a", "b"), false);
  assert.equal(disabling.error.value, "That password is not right.");
  const other = createAppLockClient({ call: async () => { throw "disk"; }, ...c, target: null });
  await other.disable("x");
  assert.equal(other.error.value, "Could not turn off app lock. It is still on.");
});

test("the password rule", () => {
  assert.equal(passwordProblem("1234567"), "Use at least 8 characters.");
  assert.equal(passwordProblem("x".repeat(257)), "Use 256 characters or fewer.");
  assert.equal(passwordProblem("🔒".repeat(8)), null, "characters, not bytes");
  assert.equal(passwordProblem("12345678", "12345679"), "The two passwords are not the same.");
});

const report = (code, starting = false) => ({ starting, schema: code ? { kind: "open_failed", code } : { kind: "ok" } });

test("key conditions and the retry", async () => {
  assert.equal(keyCondition(report("at_rest_no_keychain")), "at_rest_no_keychain");
  assert.equal(keyCondition(report("at_rest_no_keychain", true)), null);
  assert.equal(keyCondition(report("something_else")), null);
  const wait = async () => {};
  const script = (began, reports) => async (command) => {
    if (command === "startup_state") {
      const r = reports.shift();
      if (r instanceof Error) throw r;
      return r;
    }
    return began;
  };
  const C = "at_rest_no_keychain";
  assert.equal(await keyRetry("keyring_retry", C, { callFn: script(false, [report(null)]), wait }), "reload");
  assert.equal(await keyRetry("keyring_retry", C, { callFn: script(false, [report(C)]), wait }), "failed");
  assert.equal(await keyRetry("keyring_retry", C, { callFn: script(true, [report(null, true), new Error("x"), report(null)]), wait }), "reload");
  assert.equal(await keyRetry("keyring_retry", C, { callFn: script(true, [report(null, true), report(C)]), wait }), "failed");
  assert.equal(await keyRetry("keyring_retry", C, { callFn: script(true, [report(null, true), report(null, true)]), wait, reads: 2 }), "failed");
  assert.equal(await keyRetry("keyring_retry", C, { callFn: async () => { throw "nope"; }, wait }), "failed");
});

test("the key-lost erase past its deadline says it has not finished, and still reloads on success", async () => {
  const c = clock();
  let finish;
  const seen = [];
  const done = eraseLostKey({
    callFn: (command, args) => {
      seen.push([command, args]);
      return new Promise((resolve) => { finish = resolve; });
    },
    ...c,
    onLate: () => seen.push("late"),
    onDone: () => seen.push("done"),
    onFailed: () => seen.push("failed"),
  });
  assert.deepEqual(seen[0], ["data_wipe", { confirm: "ERASE", removeModels: false, keyLost: true }]);
  await c.advance(35000);
  assert.equal(seen[1], "late");
  finish();
  await done;
  assert.deepEqual(seen.slice(1), ["late", "done"]);
});

test("destination names with attention", () => {
  const t = navText;
  assert.equal(destinationLabel("today", t, { today: 100 }), "Today, 100 proposals waiting");
  assert.equal(destinationLabel("today", t, { today: 1 }), "Today, 1 proposal waiting");
  assert.equal(destinationLabel("today", t, { today: 0 }), "Today");
  assert.equal(destinationLabel("settings", t, { attention: "The engine did not start." }), "Settings, needs a look: The engine did not start");
  assert.equal(destinationLabel("settings", t, { attention: "" }), "Settings, needs a look");
  assert.equal(destinationLabel("models", t, { attention: "x" }), "Models");
  assert.equal(destinationLabel("today", t, { today: 1, due: 1 }), "Today, 1 reminder due");
  assert.equal(destinationLabel("today", t, { today: 3, due: 1 }), "Today, 2 proposals waiting, 1 reminder due");
});

test("the marks follow the stores that own their figures", () => {
  const due = (id, date, status = "open") => ({ commitment: { commitment_id: id, due_date: date, status } });
  const overview = signal(null);
  const commitments = signal([]);
  const downloads = signal({});
  const report = signal({ starting: true });
  const view = signal("chat");
  let reloads = 0;
  const stop = startAttention({
    overview, commitments, downloads, report, problemTexts: settingsText.problems, today: () => "2026-03-10", view, reload: () => { reloads += 1; },
  });
  assert.deepEqual([todayCount.value, modelsCount.value, settingsAttention.value, reloads], [0, 0, null, 1]);
  // Overdue and today count, next week and done ones do not.
  commitments.value = [due("a", "2026-03-09"), due("b", "2026-03-10"), due("c", "2026-03-12"), due("d", "2026-03-10", "done")];
  overview.value = { proposals: 2 };
  assert.deepEqual([todayCount.value, todayDue.value], [4, 2]);
  commitments.value = [];
  assert.equal(todayCount.value, 2);
  downloads.value = { x: { state: "running" }, y: { state: "paused" }, z: { state: "done" }, w: { state: "failed" }, v: { state: "verifying" } };
  assert.equal(modelsCount.value, 3);
  downloads.value = { z: { state: "done" } };
  assert.equal(modelsCount.value, 0);
  report.value = { starting: false, schema: { kind: "ok" }, engine: { kind: "not_found" }, interrupted_operations: { kind: "ok", operations: [] } };
  assert.equal(settingsAttention.value, settingsText.problems.engineMissing);
  report.value = { ...report.value, engine: { kind: "no_model_selected" } };
  assert.equal(settingsAttention.value, null);
  view.value = "today";
  view.value = "today";
  assert.equal(reloads, 2);
  stop();
  overview.value = { proposals: 9 };
  assert.equal(todayCount.value, 2, "a stopped writer no longer follows");
});

test("keyboard-up tracking", async () => {
  const { createKeyboardTracker, isEditable } = await import("./keyboard-up.js");
  const el = (tagName, type, extra = {}) => ({ tagName, type, ...extra });
  for (const [node, want] of [
    [el("TEXTAREA"), true], [el("INPUT", "text"), true], [el("INPUT", "search"), true], [el("INPUT", "checkbox"), false],
    [el("INPUT", "range"), false], [el("DIV", undefined, { isContentEditable: true }), true], [el("BUTTON"), false], [null, false],
  ]) assert.equal(isEditable(node), want, JSON.stringify(node));

  const props = new Map();
  const doc = { activeElement: el("TEXTAREA"), documentElement: { style: { getPropertyValue: (k) => props.get(k) ?? "" } } };
  const vv = { height: 800, scale: 1 };
  const win = { innerWidth: 800, innerHeight: 800, visualViewport: vv };
  const writes = [];
  const { evaluate } = createKeyboardTracker(win, doc, (up) => writes.push(up));
  evaluate();
  vv.height = 700; // 100 pixels: not a keyboard
  evaluate();
  vv.height = 680; // 120 pixels shorter than the tallest seen
  assert.equal(evaluate(), true);
  vv.scale = 1.5; // zoomed in, not a keyboard
  assert.equal(evaluate(), false);
  vv.scale = 1;
  doc.activeElement = el("BUTTON");
  assert.equal(evaluate(), false);
  doc.activeElement = el("TEXTAREA");
  win.innerWidth = 1200; // a new width forgets the tallest height
  win.innerHeight = 680;
  assert.equal(evaluate(), false);
  // A host's reported inset wins over the guess.
  props.set("--keyboard-inset", "300");
  assert.equal(evaluate(), true);
  props.set("--keyboard-inset", "0px");
  assert.equal(evaluate(), false);
  // Only changes are written.
  assert.deepEqual(writes, [false, true, false, true, false]);
});

test("quick-capture texts open Remember once the terms are accepted", async () => {
  for (const [raw, want] of [["  Ann\r\nis here  ", "Ann\nis here"], [null, ""], ["x".repeat(600), "x".repeat(500)], [`${"a".repeat(499)}  b`, "a".repeat(499)]]) {
    assert.equal(captureText(raw), want, String(raw).slice(0, 20));
  }
  let channel = null;
  const opened = [];
  let accepted = false;
  const client = { channel: () => ({}), call: async (command, args) => { assert.equal(command, "quick_capture_events"); channel = args.onEvent; } };
  const stop = followQuickCapture({ client, accepted: () => accepted, open: (text) => opened.push(text) });
  await Promise.resolve();
  channel.onmessage({ text: "before the terms" });
  accepted = true;
  channel.onmessage({ text: " after " });
  stop();
  channel.onmessage({ text: "after the stop" });
  assert.deepEqual(opened, ["after"]);
  // A failing subscription is ignored.
  followQuickCapture({ client: { channel: () => ({}), call: async () => { throw new Error("refused"); } }, accepted: () => true, open: () => {} });
});
