// node --test: the ledger store's buckets, form, done with its undo, snooze,
// and the due-notice runner, against a scripted client.
import test from "node:test";
import assert from "node:assert/strict";

import { createLedgerStore, dueBuckets, repeatValue, undoableNote, undoneNotes, noteEntries, recordErrorText } from "./ledger-store.js";
import { startDueNotices, noticesBlocked } from "./due-notices.js";
import { readReminder, WHAT_LIMIT } from "./reminder-sentence.js";

const TODAY = "2026-12-27";

function client(script) {
  const calls = [];
  return {
    calls,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    call: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const entry = script[cmd];
      if (entry === undefined) throw `Command ${cmd} not found`;
      return typeof entry === "function" ? entry(args) : entry;
    },
  };
}

const entry = (id, due, extra = {}) => ({
  commitment: { commitment_id: id, what: `w-${id}`, to_whom: "Ann", due_date: due, status: "open", note: null, direction: "i_owe", repeat: null, ...extra },
  flags: [],
});

test("buckets against local midnights: yesterday, today, +7 and +8 days", () => {
  const list = [entry("y", "2026-12-26"), entry("t", TODAY), entry("w", "2027-01-03"), entry("l", "2027-01-04"), entry("t2", TODAY)];
  const buckets = dueBuckets(list, TODAY);
  assert.deepEqual(buckets.map((b) => [b.key, b.title, b.entries.map((e) => e.commitment.commitment_id)]), [
    ["overdue", "Overdue", ["y"]], ["due_today", "Due today", ["t", "t2"]], ["next_7_days", "Next 7 days", ["w"]], ["later", "Later", ["l"]],
  ]);
  assert.deepEqual(dueBuckets([entry("w", "2027-01-03")], TODAY).map((b) => b.key), ["next_7_days"]);
});

test("a typed reminder opens the form with who and when read from it; what it does not say starts as Myself, today", () => {
  const c = client({});
  const s = createLedgerStore(c, { today: () => TODAY });
  for (const [typed, want] of [
    ["Send Priya the budget draft by Friday", { what: "Send Priya the budget draft", toWhom: "Priya", dueDate: "2027-01-01" }],
    ["Email Omar the slides before Monday", { what: "Email Omar the slides", toWhom: "Omar", dueDate: "2026-12-28" }],
    ["Return the drill to Ahmed tomorrow", { what: "Return the drill to Ahmed", toWhom: "Ahmed", dueDate: "2026-12-28" }],
    ["Pay Sam back on 2027-02-05.", { what: "Pay Sam back.", toWhom: "Sam", dueDate: "2027-02-05" }],
    ["Remind me to call Dana", { what: "call Dana", toWhom: "Dana", dueDate: TODAY }],
    ["remind me next friday at 5pm to call mum", { what: "call mum at 17:00", toWhom: "Myself", dueDate: "2027-01-01" }],
    ["Please remind me that the bins go out on Tuesday at 7.30am", { what: "the bins go out at 07:30", toWhom: "Myself", dueDate: "2026-12-29" }],
    ["Call Sam on December 31, 99999", { what: "Call Sam on December 31, 99999", toWhom: "Sam", dueDate: TODAY }],
    ["Call Sam on December 31, 2027", { what: "Call Sam", toWhom: "Sam", dueDate: "2027-12-31" }],
    ["Book the dentist on 31 December 20261", { what: "Book the dentist on 31 December 20261", toWhom: "Myself", dueDate: TODAY }],
    ["Remind me", { what: "Remind me", toWhom: "Myself", dueDate: TODAY }],
    ["zxqv plorb 42 wibble", { what: "zxqv plorb 42 wibble", toWhom: "Myself", dueDate: TODAY }],
    ["buy milk", { what: "buy milk", toWhom: "Myself", dueDate: TODAY }],
    ["  Water plants ", { what: "Water plants", toWhom: "Myself", dueDate: TODAY }],
    ["I'll tell the team", { what: "I'll tell the team", toWhom: "Myself", dueDate: TODAY }],
  ]) {
    s.openForm(typed);
    const { what, toWhom, dueDate } = s.form.value;
    assert.deepEqual({ what, toWhom, dueDate }, want, typed);
    s.closeForm();
  }
});

test("the reader reads only what a reminder keeps, and a pasted megabyte in well under a second", () => {
  for (const unit of ["call mum friday at 5pm ", "December 31, 1 ", "a", "9 "]) {
    const pasted = unit.repeat(Math.ceil(1_000_000 / unit.length));
    const started = performance.now();
    const read = readReminder(pasted, TODAY);
    assert.ok(performance.now() - started < 500, unit);
    assert.ok(read.what.length <= WHAT_LIMIT, unit);
  }
  // A day said after the kept part is not read.
  assert.equal(readReminder(`${"x".repeat(WHAT_LIMIT)} tomorrow`, TODAY).dueDate, "");
  assert.equal(readReminder(`${"x".repeat(WHAT_LIMIT - 9)} tomorrow`, TODAY).dueDate, "2026-12-28");
});

test("the form checks in order, sends the canonical repeat and shows record errors", async () => {
  const c = client({ ledger_record: "new-id", ledger_due_list: [], ledger_commitment_history: [] });
  const s = createLedgerStore(c, { today: () => TODAY, uuid: () => "req" });
  s.openForm("  Water plants ");
  s.setFormField("dueDate", "");
  await s.saveForm();
  assert.equal(s.form.value.error, "The date it is due is needed.");
  s.setFormField("toWhom", " Ann ");
  s.setFormField("dueDate", "2027-01-01");
  s.setRepeatKind("weekdays");
  await s.saveForm();
  assert.equal(s.form.value.error, "At least one day is needed.");
  for (const d of [5, 1, 5, 5]) s.toggleRepeatDay(d);
  assert.deepEqual(s.form.value.repeatDays, [1, 5]);
  await s.saveForm();
  assert.deepEqual(c.named("ledger_record")[0].args, {
    what: "Water plants", toWhom: "Ann", dueDate: "2027-01-01", linkedVersionIds: [], requestId: "req", repeat: "weekdays:1,5",
  });
  assert.equal(s.form.value.open, false);
  assert.equal(repeatValue("weekdays", [5, 1, 5]), "weekdays:1,5");
  assert.equal(repeatValue("none", []), null);
  assert.equal(recordErrorText({ kind: "tier1_rejected", class: "payment_card_number" }), "Tolvar doesn't keep payment card numbers. Nothing was saved.");
  assert.equal(recordErrorText({ kind: "invalid_due_date", value: "2025-1-05" }), "Nothing was saved: \"2025-1-05\" isn't a valid date.");
  assert.equal(recordErrorText({ kind: "odd" }), "Nothing was saved: something went wrong.");
  // A refused repeat or undo says why in the page's words, never the app's English reason.
  assert.equal(recordErrorText({ kind: "invalid_commitment_field", field: "repeat", reason: "a repeat is daily, …" }),
    "Nothing was saved: a repeat is daily, weekly, monthly or on chosen weekdays.");
  assert.equal(recordErrorText({ kind: "invalid_commitment_field", field: "entry_index", reason: "only the assistant's latest note …" }),
    "Nothing was undone: only the assistant's latest note still in force can be undone.");
  assert.equal(recordErrorText({ kind: "invalid_commitment_field", field: "what" }), "Nothing was saved: the what field isn't valid.");
});

test("a one-off done is undone into one new commitment with its links and direction", async () => {
  let list = [entry("a", TODAY, { direction: "owed_to_me" })];
  let failDirection = true;
  const c = client({
    ledger_due_list: () => list,
    ledger_commitment_history: [],
    ledger_mark_done: () => { list = []; return null; },
    ledger_active_links: ["v1"],
    ledger_record: () => { list = [entry("b", TODAY)]; return "b"; },
    ledger_set_direction: () => { if (failDirection) throw { kind: "store_unavailable" }; return null; },
  });
  const s = createLedgerStore(c, { today: () => TODAY, uuid: () => "u" });
  await s.loadCommitments();
  await s.markDone("a");
  assert.equal(s.justDone.value.commitmentId, "a");
  await s.undoDone();
  assert.equal(s.justDone.value.recordedId, "b");
  assert.equal(s.actionError.value, "Nothing was saved: the memory store isn't available right now.");
  failDirection = false;
  await s.undoDone();
  assert.equal(c.named("ledger_record").length, 1, "a retry records nothing twice");
  assert.deepEqual(c.named("ledger_record")[0].args.linkedVersionIds, ["v1"]);
  assert.deepEqual(c.named("ledger_set_direction").at(-1).args, { commitmentId: "b", direction: "owed_to_me" });
  assert.equal(s.justDone.value, null);
});

test("a repeating done tells the next date; a past snooze sends nothing", async () => {
  let list = [entry("a", TODAY, { repeat: "weekly" })];
  const c = client({
    ledger_due_list: () => list,
    ledger_commitment_history: [],
    ledger_mark_done: () => { list = [entry("n", "2027-01-03", { repeat: "weekly" })]; list[0].commitment.what = "w-a"; return null; },
    ledger_edit: null,
  });
  const s = createLedgerStore(c, { today: () => TODAY });
  await s.loadCommitments();
  await s.markDone("a");
  assert.equal(s.nextDue.value, "2027-01-03");
  assert.equal(s.justDone.value, null);
  s.askSnooze("n");
  s.setSnoozeDate("2026-12-26");
  await s.snoozeToDate("n");
  assert.equal(c.named("ledger_edit").length, 0);
  assert.equal(s.actionError.value, "Nothing was saved: \"2026-12-26\" isn't a valid date. It is before today.");
  assert.equal(s.actionErrorFor.value, "n");
  await s.snoozeBy("n", 7);
  assert.deepEqual(c.named("ledger_edit")[0].args, { commitmentId: "n", fields: { due_date: "2027-01-03" } });
});

test("a list read that starts while done reads its own still tells the next date", async () => {
  let list = [entry("a", TODAY, { repeat: "weekly" })];
  const answers = [];
  const c = client({
    // Each read answers when the test says, with the list as it stood when asked.
    ledger_due_list: () => { const now = list; return new Promise((done) => answers.push(() => done(now))); },
    ledger_commitment_history: [],
    ledger_mark_done: () => { list = [entry("n", "2027-01-03", { repeat: "weekly", what: "w-a" })]; return null; },
  });
  const s = createLedgerStore(c, { today: () => TODAY });
  for (const order of [[0, 1], [1, 0]]) {
    list = [entry("a", TODAY, { repeat: "weekly" })];
    answers.length = 0;
    const shown = s.loadCommitments();
    answers.shift()();
    await shown;
    const done = s.markDone("a");
    // The shell's refresh of the marks asks while done's own read is on its way.
    while (!answers.length) await new Promise((r) => setTimeout(r, 0));
    const refresh = s.loadCommitments({ histories: false });
    for (const i of order) {
      answers[i]();
      await new Promise((r) => setTimeout(r, 0));
    }
    await Promise.all([done, refresh]);
    assert.equal(s.nextDue.value, "2027-01-03", `answers in the order ${order}`);
  }
});

test("the undoable note is the latest assistant note no marker undoes", () => {
  const notes = noteEntries(JSON.stringify([{ text: "p" }, { by: "assistant", text: "a1" }, { by: "assistant", text: "a2" }, { undoes: 2 }]));
  assert.equal(undoableNote(notes), 1);
  assert.equal(undoableNote(noteEntries("plain text")), null);
  // A marker that names its note by stamp and author holds when a merge has
  // put another device's note before it; the old index form still reads.
  const a = (at, text) => ({ added_at: at, by: "assistant", text });
  const merged = [a("2026-03-01T09:00:00.000Z", "other device"), a("2026-03-02T09:00:00.000Z", "a1"), a("2026-03-03T09:00:00.000Z", "a2"),
    { added_at: "2026-03-04T09:00:00.000Z", undoes: { added_at: "2026-03-03T09:00:00.000Z", by: "assistant" } }];
  assert.equal(undoableNote(merged), 1);
  assert.deepEqual([...undoneNotes(merged)], [2]);
  assert.equal(undoableNote([a("2026-03-02T09:00:00.000Z", "a1"), { undoes: { added_at: "2026-03-02T09:00:00.000Z", by: "person" } }]), 0);
  assert.equal(noteEntries("plain text")[0].text, "plain text");
});

function runner(script, { focus = true, granted = true } = {}) {
  const shown = [];
  const opened = [];
  let focusHandler = null;
  let failNext = 0;
  const c = client(script);
  const env = {
    call: c.call,
    plugin: async (cmd, args) => {
      c.calls.push({ cmd, args });
      if (cmd.endsWith("is_permission_granted")) return granted;
      if (cmd.endsWith("request_permission")) return "granted";
      if (failNext > 0) { failNext -= 1; throw "no daemon"; }
      shown.push(args);
      return null;
    },
    hasFocus: () => focus,
    onFocus: (fn) => { focusHandler = fn; return () => { focusHandler = null; }; },
    open: (id) => opened.push(id),
    today: () => TODAY,
    setTimer: () => 1,
    clearTimer: () => {},
    log: () => {},
  };
  return { c, shown, opened, env, focusNow: () => focusHandler?.(), failOnce: () => { failNext = 1; }, setFocus: (f) => { focus = f; } };
}

test("due notices: one desktop notice each, retried when they fail, opened when the window comes forward", async () => {
  let fresh = [{ commitmentId: "a", what: "Call", toWhom: "Ann" }];
  const r = runner({ settings_get: { dueNotifications: true, onboardingDone: true }, ledger_due_notices: () => { const f = fresh; fresh = []; return f; } }, { focus: false });
  r.failOnce();
  const run = startDueNotices(r.env);
  await run.scan();
  assert.equal(run.waiting(), 1);
  await run.scan();
  assert.deepEqual(r.shown, [{ title: "A commitment is due today", body: "Call · To Ann", icon: "" }]);
  r.focusNow();
  assert.deepEqual(r.opened, ["a"]);
  r.focusNow();
  assert.deepEqual(r.opened, ["a"]);
  run.stop();

  // Never asked and nothing due today: nothing asks for leave.
  const quiet = runner({ settings_get: { dueNotifications: true, onboardingDone: true }, ledger_due_list: [entry("x", "2027-01-01")] }, { granted: null });
  await startDueNotices(quiet.env).scan();
  assert.equal(quiet.c.calls.filter((c) => c.cmd.endsWith("request_permission")).length, 0);
  assert.equal(quiet.c.named("ledger_due_notices").length, 0);
  // Off: nothing is read, and the blocked line goes.
  noticesBlocked.value = true;
  const off = runner({ settings_get: { dueNotifications: false } });
  await startDueNotices(off.env).scan();
  assert.equal(noticesBlocked.value, false);
  assert.equal(off.c.named("ledger_due_notices").length, 0);
  // Reminders due turned off: nothing is read or shown, and nothing asks for leave.
  const unwanted = runner({ settings_get: { dueNotifications: true, onboardingDone: true }, ledger_due_notices: [{ commitmentId: "b", what: "Pay", toWhom: "Bo" }] },
    { granted: null });
  await startDueNotices({ ...unwanted.env, wanted: () => false }).scan();
  assert.equal(unwanted.c.named("ledger_due_notices").length, 0);
  assert.equal(unwanted.c.calls.filter((c) => c.cmd.includes("notification")).length, 0);
});
