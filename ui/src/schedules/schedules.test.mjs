// node --test: the schedule expressions the page writes and runs, and the
// runner's timing on a fake clock against a scripted app that keeps claims
// and runs as the real one does.
import test from "node:test";
import assert from "node:assert/strict";

import { buildExpression, isRunnable, isValidTime, lastOccurrence, occurrenceKey, readExpression, whenText } from "./schedule-rules.js";
import { LINES, runsChanged, scan, startScheduleRunner } from "./schedule-runner.js";
import { createSchedulesStore } from "./schedules-store.js";

const at = (d, h, m = 0, s = 0) => new Date(2025, 2, d, h, m, s).getTime();
const iso = (ms) => new Date(ms).toISOString();

// The app's side: schedules, claims taken once, runs started and finished.
function fakeApp({ schedules = [], due = [], tools = { allowed: ["current_time"], refused: ["task_note_add"] }, fail = {} } = {}) {
  const app = { schedules, claims: new Set(), runs: [], calls: [] };
  const answers = {
    schedule_mark_interrupted: () => 0,
    schedule_list: () => app.schedules,
    schedule_is_claimed: (a) => app.claims.has(`${a.scheduleId}|${a.occurrenceAt}`),
    schedule_claim: (a) => {
      const key = `${a.scheduleId}|${a.occurrenceAt}`;
      if (app.claims.has(key)) return false;
      app.claims.add(key);
      return true;
    },
    schedule_start_run: (a) => {
      app.runs.push({ id: `r${app.runs.length}`, ...a, outcome: "running", lines: [] });
      return app.runs.at(-1).id;
    },
    schedule_run_tools: () => tools,
    ledger_due_list: () => due,
    schedule_finish_run: (a) => Object.assign(app.runs.find((r) => r.id === a.runId), { outcome: a.outcome, lines: a.lines }),
  };
  app.call = async (cmd, args) => {
    app.calls.push({ cmd, args });
    if (fail[cmd]) throw { kind: "storage_failure", detail: "disk" };
    return answers[cmd](args);
  };
  return app;
}

const schedule = (id, expression, created, extra = {}) => ({
  id, name: id, expression, action: "what_is_due", enabled: true, builtIn: false, enabledAt: iso(created), createdAt: iso(created), ...extra,
});

const env = (app, now, extra = {}) => ({
  call: app.call, now: () => now, flagOn: () => true, termsAccepted: () => true, handheld: false, hidden: () => false, ...extra,
});

test("the one expression shape the page runs, and what it writes", () => {
  for (const [expression, runnable] of [
    ["0 7 * * *", true], [" 30  8 * * 1,3 ", true], ["59 23 * * 0,6", true],
    ["5 7 1 * *", false], ["0 7 * 2 *", false], ["60 7 * * *", false], ["0 24 * * *", false], ["0 7 * * 7", false],
    ["0 7 * * 1-5", false], ["0 7 * *", false], ["0 7 * * * *", false], ["x 7 * * *", false], ["", false],
  ]) assert.equal(isRunnable(expression), runnable, expression);
  assert.deepEqual(readExpression("30 8 * * 3,1"), { minute: 30, hour: 8, days: [3, 1] });
  assert.equal(buildExpression("07:05", [0, 1, 2, 3, 4, 5, 6]), "5 7 * * *");
  assert.equal(buildExpression("07:05", []), "5 7 * * *");
  assert.equal(buildExpression("18:30", [5, 1, 5]), "30 18 * * 1,5");
  for (const [time, ok] of [["07:00", true], ["23:59", true], ["24:00", false], ["7:00", false], ["07:60", false], ["", false]]) {
    assert.equal(isValidTime(time), ok, time);
  }
  assert.equal(occurrenceKey(new Date(at(10, 7))), "2025-03-10T07:00:00");
  assert.equal(whenText("0 7 * * *", "en"), "07:00");
  assert.equal(whenText("0 7 * * 5,1", "en"), "07:00, Friday, Monday");
  assert.equal(new Date(lastOccurrence("0 7 * * 1", at(12, 6))).getTime(), at(10, 7)); // 10 March 2025 is a Monday
  assert.equal(lastOccurrence("5 7 1 * *", at(12, 6)), null);
});

test("which occurrence a scan runs, and whether it was caught up", async () => {
  const cases = [
    // A daily 07:00 made at 09:00 waits for the next day.
    { what: "made after today's time", made: at(10, 9), now: at(10, 10), ran: 0 },
    { what: "the next day, in its first minute", made: at(10, 9), now: at(11, 7, 0, 40), ran: 1, key: "2025-03-11T07:00:00", caughtUp: false },
    // Opened at 10:00 after a closed night: the 07:00 once, caught up.
    { what: "opened late", made: at(9, 6), now: at(10, 10), ran: 1, key: "2025-03-10T07:00:00", caughtUp: true, lines: [LINES.missed] },
    { what: "switched on after the occurrence", made: at(1, 6), enabled: at(10, 8), now: at(10, 10), ran: 0 },
    { what: "switched off", made: at(1, 6), now: at(10, 10), ran: 0, extra: { enabled: false } },
    { what: "cannot run", made: at(1, 6), now: at(10, 10), ran: 0, expression: "0 7 1 * *" },
    { what: "an unreadable enabledAt does not skip", made: at(1, 6), now: at(10, 10), ran: 1, extra: { enabledAt: "soon" }, caughtUp: true },
  ];
  for (const c of cases) {
    const extra = { ...(c.enabled ? { enabledAt: iso(c.enabled) } : {}), ...(c.extra ?? {}) };
    const app = fakeApp({ schedules: [schedule("s", c.expression ?? "0 7 * * *", c.made, extra)] });
    assert.equal(await scan(env(app, c.now)), c.ran, c.what);
    assert.equal(app.runs.length, c.ran, c.what);
    if (!c.ran) continue;
    const run = app.runs[0];
    if (c.key) assert.equal(run.occurrenceAt, c.key, c.what);
    assert.equal(run.caughtUp, c.caughtUp, c.what);
    assert.equal(run.outcome, "nothing_due", c.what);
    assert.deepEqual(run.lines, c.lines ?? (c.caughtUp ? [LINES.missed] : []), c.what);
  }
});

test("an occurrence runs once over scans, windows and restarts", async () => {
  const app = fakeApp({ schedules: [schedule("a", "0 7 * * *", at(1, 6)), schedule("b", "30 7 * * *", at(1, 6))] });
  const before = runsChanged.peek();
  assert.equal(await scan(env(app, at(10, 7, 31))), 2);
  assert.equal(await scan(env(app, at(10, 7, 32))), 0);
  assert.equal(runsChanged.peek(), before + 2);
  // Another window claimed first: the is_claimed check was clear, the claim is not.
  app.claims.add("a|2025-03-11T07:00:00");
  const isClaimed = app.call;
  app.call = async (cmd, args) => (cmd === "schedule_is_claimed" ? false : isClaimed(cmd, args));
  assert.equal(await scan(env(app, at(11, 7, 1))), 0);
  assert.equal(app.runs.length, 2);
  assert.equal(app.calls.filter((c) => c.cmd === "schedule_start_run").length, 2);
});

test("what a run reads and how it finishes", async () => {
  const today = "2025-03-10";
  const open = (due) => ({ commitment: { commitment_id: due, what: "x", to_whom: "Ann", due_date: due, status: "open" } });
  const cases = [
    { what: "due today and overdue", due: [open(today), open("2025-03-01"), open("2025-03-02"), open("2025-03-20")],
      outcome: "done", lines: ["It read: 1 due today, 2 overdue", LINES.nothingSent] },
    { what: "overdue only", due: [open("2025-03-01")], outcome: "done", lines: ["It read: 1 overdue", LINES.nothingSent] },
    { what: "a tool both allowed and refused", tools: { allowed: ["x"], refused: ["x"] }, outcome: "not_run", lines: [LINES.cannotAsk] },
    { what: "the due list fails", fail: { ledger_due_list: true }, outcome: "not_run", lines: [LINES.stopped] },
  ];
  for (const c of cases) {
    const app = fakeApp({ schedules: [schedule("s", "0 7 * * *", at(1, 6))], due: c.due, tools: c.tools, fail: c.fail });
    assert.equal(await scan(env(app, at(10, 7, 0, 30))), 1, c.what);
    assert.equal(app.runs[0].outcome, c.outcome, c.what);
    assert.deepEqual(app.runs[0].lines, c.lines, c.what);
  }
  // A failed claim or start ends the scan and leaves nothing open.
  const app = fakeApp({ schedules: [schedule("s", "0 7 * * *", at(1, 6))], fail: { schedule_start_run: true } });
  assert.equal(await scan(env(app, at(10, 8))), 0);
  assert.equal(app.calls.some((c) => c.cmd === "schedule_finish_run"), false);
});

test("no scan without the flag, without the terms, or hidden on a handheld", async () => {
  for (const extra of [{ flagOn: () => false }, { termsAccepted: () => false }, { handheld: true, hidden: () => true }]) {
    const app = fakeApp({ schedules: [schedule("s", "0 7 * * *", at(1, 6))] });
    assert.equal(await scan(env(app, at(10, 8), extra)), 0);
    assert.deepEqual(app.calls, []);
  }
});

test("the runner closes open runs, then scans at once, every minute, when visible and when the terms are accepted", async () => {
  const app = fakeApp({ schedules: [] });
  const timers = [];
  let visible = null;
  let termsListener = null;
  let accepted = false;
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const stop = startScheduleRunner({
    ...env(app, at(10, 8)), termsAccepted: () => accepted,
    setTimer: (fn, ms) => (timers.push({ fn, ms, live: true }), timers.length - 1),
    clearTimer: (h) => (timers[h].live = false),
    onVisible: (fn) => ((visible = fn), () => (visible = null)),
    watchTerms: (fn) => ((termsListener = fn), fn(accepted), () => (termsListener = null)),
  });
  await settle();
  const lists = () => app.calls.filter((c) => c.cmd === "schedule_list").length;
  assert.equal(app.calls[0].cmd, "schedule_mark_interrupted");
  assert.equal(lists(), 0); // the terms are not accepted yet
  accepted = true;
  termsListener(true);
  await settle();
  assert.equal(lists(), 1);
  assert.equal(timers.length, 1);
  assert.equal(timers[0].ms, 60_000);
  timers[0].fn();
  await settle();
  assert.equal(lists(), 2);
  assert.equal(timers.length, 2); // armed again
  visible();
  await settle();
  assert.equal(lists(), 3);
  stop();
  assert.equal(timers[1].live, false);
  assert.equal(visible, null);
  assert.equal(termsListener, null);
  const quiet = fakeApp();
  startScheduleRunner({ ...env(quiet, 0), flagOn: () => false })();
  assert.deepEqual(quiet.calls, []);
});

test("the store seeds, loads, shows a failure and reloads after a scan", async () => {
  const calls = [];
  let failList = false;
  const client = {
    call: async (cmd, args) => {
      calls.push(cmd);
      if (cmd === "schedule_seed_builtin") throw { kind: "write_blocked", reason: "later" };
      if (cmd === "schedule_list" && failList) throw { kind: "storage_failure", detail: "disk full" };
      if (cmd === "schedule_upsert" && args.name === "") throw { kind: "empty_content" };
      return cmd === "schedule_list" ? [schedule("s", "0 7 * * *", at(1, 6))] : cmd === "schedule_runs" ? [] : null;
    },
  };
  const s = createSchedulesStore(client);
  await s.loadSchedules();
  assert.equal(s.schedulesState.value, "ready");
  assert.equal(s.schedules.value.length, 1);
  assert.equal(await s.saveSchedule({ id: null, name: "", expression: "0 7 * * *", action: "what_is_due", enabled: true }), false);
  assert.equal(typeof s.schedulesError.value, "string");
  assert.equal(await s.setEnabled("s", false), true);
  assert.equal(s.schedulesError.value, null);
  failList = true;
  const off = s.watchRuns();
  const before = calls.length;
  runsChanged.value += 1;
  await new Promise((r) => setTimeout(r, 0));
  assert.ok(calls.length > before);
  assert.equal(s.schedulesState.value, "failed");
  assert.equal(s.schedulesError.value, "Tolvar could not save that. Try again.");
  off();
});
