// node --test: the Today screen's rules and its store on the real ledger,
// memory and thread stores over a scripted client, in a time zone fourteen
// hours ahead of UTC so a UTC date anywhere shows as the wrong day.
import test from "node:test";
import assert from "node:assert/strict";

process.env.TZ = "Pacific/Kiritimati";

const {
  greetingKey, dayLine, startOfYesterday, dueTodayList, comingUpList, startSteps, historyState, shownTab, badge, phase, focusAfterLeave,
  continueThreads, scheduleLine, scheduleTitle, historyRows,
} = await import("./today-rules.js");
const { createTodayStore } = await import("./today-store.js");
const { createLedgerStore, localToday } = await import("../ledger/ledger-store.js");
const { createMemoryStore } = await import("../memory/memory-store.js");
const { createThreadStore } = await import("../chat/thread-store.js");

// 12:00 UTC on 27 December is 02:00 on 28 December here.
const NOW = Date.UTC(2026, 11, 27, 12, 0);
const TODAY = "2026-12-28";

function client(script) {
  const calls = [];
  return {
    calls,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    call: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const entry = script[cmd];
      if (entry === undefined) throw { kind: "not_implemented" };
      return typeof entry === "function" ? entry(args) : entry;
    },
  };
}

const commitment = (id, due, what = `w-${id}`) => ({
  commitment: { commitment_id: id, what, to_whom: "Ann", due_date: due, status: "open", note: null, direction: "i_owe", repeat: null },
  flags: [],
});
const change = (n) => ({ memoryId: `m${n}`, text: `memory ${n}`, change: n % 2 ? "added" : "corrected", source: "Chat" });

function setUp(script, { privacySeen = false, startHidden = false } = {}) {
  const c = client({
    ledger_due_list: [], memory_changes_since: [], memory_review_list: [], memory_overview: { memories: 0, documents: 0 },
    chat_threads_list: [], model_state: "not_ready", models_installed: [], ...script,
  });
  const hidden = { value: startHidden };
  const ledger = createLedgerStore(c, { today: () => localToday(new Date(NOW)), uuid: () => "u-1" });
  const memory = createMemoryStore({ call: c.call, now: () => NOW });
  const threads = createThreadStore(c);
  const s = createTodayStore(c, {
    ledger, memory, threads, now: () => NOW,
    flags: { privacySeen: () => privacySeen, startHidden: () => hidden.value, hideStart: () => { hidden.value = true; } },
  });
  const shown = () => phase({
    loaded: s.loaded.value, reviewSettled: s.reviewSettled.value, empty: s.empty.value, history: s.history.value, startOpen: s.startShown.value,
  });
  return { c, s, ledger, memory, threads, hidden, shown };
}

test("greeting by the local hour, the date line and its fallback", () => {
  for (const [hour, key] of [[0, "morning"], [11, "morning"], [12, "afternoon"], [17, "afternoon"], [18, "evening"], [23, "evening"]]) {
    assert.equal(greetingKey(hour), key, String(hour));
  }
  const d = new Date(NOW);
  assert.equal(dayLine(d, "en"), "Monday 28 Dec");
  assert.equal(dayLine(d, "not a locale!"), "Monday 28 Dec");
  assert.match(dayLine(d, "de"), /Montag/);
});

test("the local start of yesterday, across a month and a year", () => {
  assert.equal(startOfYesterday(NOW), new Date(2026, 11, 27).getTime());
  assert.equal(new Date(startOfYesterday(NOW)).toISOString(), "2026-12-26T10:00:00.000Z");
  assert.equal(startOfYesterday(new Date(2027, 0, 1, 9).getTime()), new Date(2026, 11, 31).getTime());
});

test("due today keeps overdue first, then today; the coming week after them; later ones stay out", () => {
  const list = [commitment("t", TODAY), commitment("n", "2026-12-29"), commitment("o", "2026-12-20"), { ...commitment("x", "2026-12-01"), commitment: { ...commitment("x", "2026-12-01").commitment, status: "done" } }];
  assert.deepEqual(dueTodayList(list, TODAY).map((d) => [d.entry.commitment.commitment_id, d.overdue]), [["o", true], ["t", false]]);
  // A reminder for later this week is a real one too: it is listed, not dropped.
  const week = [commitment("w7", "2027-01-04"), commitment("w1", "2026-12-29"), commitment("w8", "2027-01-05"), commitment("t2", TODAY)];
  assert.deepEqual(comingUpList(week, TODAY).map((e) => e.commitment.commitment_id), ["w7", "w1"]);
});

test("getting started, the history state, the tab and the badge", () => {
  const steps = (over) => startSteps({ modelReady: true, threads: 1, memories: 1, privacySeen: true, ...over });
  assert.deepEqual([steps({}).done, steps({}).total, steps({}).allDone], [4, 4, true]);
  assert.deepEqual([steps({ modelReady: false }).allDone, steps({ modelReady: false }).done], [false, 3]);
  // An unknown model state leaves the other three to decide.
  assert.equal(steps({ modelReady: null }).allDone, true);
  assert.equal(steps({ modelReady: null, privacySeen: false }).allDone, false);

  const h = (over) => historyState({ threadCount: 0, threadsLoaded: true, threadsError: null, memories: 0, query: "", tag: null, ...over });
  for (const [over, want] of [
    [{}, "new"], [{ threadCount: 1 }, "has"], [{ memories: 3, threadsError: "x" }, "has"], [{ threadsError: "x" }, "unknown"],
    [{ memories: null }, "unknown"], [{ query: " a " }, "unknown"], [{ tag: "work" }, "unknown"], [{ threadsLoaded: false }, "unknown"],
  ]) assert.equal(h(over), want, JSON.stringify(over));

  assert.deepEqual([shownTab(null), shownTab("chat"), shownTab("calendar"), shownTab("calendar", { handheld: true })],
    ["reminders", "chat", "chat", "calendar"]);
  assert.deepEqual([0, 99, 100, 150].map(badge), ["0", "99", "99+", "99+"]);
});

test("what shows below the header", () => {
  const p = (over) => phase({ loaded: true, reviewSettled: true, empty: true, history: "new", startOpen: true, ...over });
  for (const [over, want] of [
    [{ loaded: false }, "loading"], [{ reviewSettled: false }, "loading"], [{ history: "pending" }, "loading"],
    [{}, "start"], [{ history: "unknown" }, "empty"], [{ startOpen: false }, "empty"],
    [{ empty: false, history: "pending" }, "body"], [{ empty: false }, "body"],
    // Chats or a schedule keep the tabs that reach them, whatever else is empty.
    [{ history: "has" }, "body"], [{ history: "has", startOpen: false }, "body"], [{ schedules: 1 }, "body"],
    [{ history: "unknown", schedules: 2, startOpen: false }, "body"], [{ schedules: 1, history: "pending" }, "loading"],
  ]) assert.equal(p(over), want, JSON.stringify(over));
});

test("focus after an item leaves: a follower still present, else the first heading there", () => {
  const exists = (ids) => (id) => ids.includes(id);
  const due = ["today-changes-title", "today-proposals-title", "today-empty"];
  assert.deepEqual(focusAfterLeave(["b", "c"], ["a", "c"], due, exists([])), { item: "c" });
  assert.deepEqual(focusAfterLeave([], ["a"], due, exists(["today-proposals-title", "today-changes-title"])), { element: "today-changes-title" });
  assert.deepEqual(focusAfterLeave(["b"], [], due, exists(["today-proposals-title"])), { element: "today-proposals-title" });
  assert.equal(focusAfterLeave([], [], ["today-empty"], exists([])), null);
});

test("a first run shows getting started; Hide shows the empty day and is kept", async () => {
  const { c, s, hidden, shown } = setUp({});
  assert.equal(shown(), "loading");
  await s.mount();
  assert.equal(s.history.value, "new");
  assert.equal(shown(), "start");
  assert.deepEqual(s.start.value.steps.map((x) => x.done), [false, false, false, false]);
  // The changes are asked from the local start of yesterday.
  assert.deepEqual(c.named("memory_changes_since")[0].args, { since: new Date(2026, 11, 27).getTime(), limit: 50 });
  assert.deepEqual(c.named("ledger_due_list")[0].args, { asOfDate: TODAY });
  s.hideStart();
  assert.equal(hidden.value, true);
  assert.equal(shown(), "empty");
  await s.mount();
  assert.equal(shown(), "empty");
});

test("a day with chats but nothing due keeps its tabs, so the chats are reachable", async () => {
  const { s, shown } = setUp({
    chat_threads_list: [{ id: "t1", title: "Hi", updatedAt: NOW }], memory_overview: { memories: 2 }, model_state: "ready",
  }, { privacySeen: true });
  await s.mount();
  assert.equal(s.history.value, "has");
  assert.equal(s.start.value.allDone, true);
  assert.equal(shown(), "body");
});

test("due items, five changes of seven and proposals make the body; a failed source is its own error", async () => {
  const { s, shown } = setUp({
    ledger_due_list: [commitment("a", TODAY), commitment("b", "2026-12-27"), commitment("c", "2026-12-30")],
    memory_changes_since: [1, 2, 3, 4, 5, 6, 7].map(change),
    memory_review_list: [{ candidateId: "p1", content: "Likes tea", source: "Chat", privateByDefault: false }],
  });
  await s.mount();
  assert.equal(shown(), "body");
  assert.deepEqual(s.due.value.map((d) => d.entry.commitment.commitment_id), ["b", "a"]);
  assert.deepEqual(s.shownChanges.value.map((x) => x.memoryId), ["m1", "m2", "m3", "m4", "m5"]);

  const failing = setUp({ memory_changes_since: () => { throw { kind: "store_unavailable" }; } });
  await failing.s.mount();
  assert.equal(failing.s.changesLoaded.value, true);
  assert.ok(failing.s.changesError.value);
  assert.equal(failing.s.empty.value, false);
  assert.equal(failing.shown(), "body");

  // A review queue that cannot be read still lets the page leave its skeleton.
  const noReview = setUp({ memory_review_list: () => { throw { kind: "store_unavailable" }; } });
  await noReview.s.mount();
  assert.ok(noReview.memory.reviewError.value);
  assert.deepEqual([noReview.s.reviewSettled.value, noReview.s.empty.value, noReview.shown()], [true, false, "body"]);
});

test("marking the last due item done leaves its followers and a refused one keeps its place", async () => {
  let list = [commitment("a", TODAY), commitment("b", TODAY)];
  const { s } = setUp({
    ledger_due_list: () => list,
    ledger_mark_done: ({ commitmentId }) => {
      if (commitmentId === "b") throw { kind: "store_unavailable" };
      list = list.filter((e) => e.commitment.commitment_id !== commitmentId);
      return null;
    },
  });
  await s.mount();
  list.push(commitment("c", "2026-12-30"));
  await s.mount();
  assert.deepEqual(s.reminderIds.value, ["a", "b", "c"], "the coming week's rows follow the due ones");
  await s.markDone("a");
  assert.deepEqual(s.leaving.value, { kind: "due", id: "a", followers: ["b", "c"] });
  await s.markDone("b");
  assert.equal(s.leaving.value, null);
});

test("a due item handled late never clears the next one a person marked done meanwhile", async () => {
  let list = [commitment("a", TODAY), commitment("b", TODAY)];
  const { s } = setUp({
    ledger_due_list: () => list,
    ledger_mark_done: ({ commitmentId }) => {
      list = list.filter((e) => e.commitment.commitment_id !== commitmentId);
      return null;
    },
  });
  await s.mount();
  await s.markDone("a");
  const first = s.leaving.value;
  // The last one marked done by keys before the draw that handles the first.
  const last = s.markDone("b");
  const second = s.leaving.value;
  assert.equal(second.id, "b");
  s.leftHandled(first);
  assert.equal(s.leaving.value, second, "the second item's focus still waits for its list");
  await last;
  assert.equal(s.leaving.value, second);
  s.leftHandled(second);
  assert.equal(s.leaving.value, null);
});

test("quick add: the sentence opens the ledger's one form, Myself for a cleared who, a refusal shown on the form, a line for a reminder beyond the week", async () => {
  let refuse = false;
  let made = 0;
  const { c, s, ledger } = setUp({
    ledger_record: () => {
      if (refuse) throw { kind: "invalid_due_date", value: "2026-02-31" };
      made += 1;
      return `new-${made}`;
    },
  });
  await s.mount();
  s.setAddText("  ");
  s.openConfirm();
  assert.equal(ledger.form.value.open, false);
  s.setAddText("  Call the plumber ");
  s.openConfirm();
  const f = () => ledger.form.value;
  assert.deepEqual([f().open, f().what, f().toWhom, f().dueDate, f().repeatKind], [true, "Call the plumber", "Myself", TODAY, "none"]);
  ledger.setFormField("toWhom", "");
  const loadsBefore = c.named("ledger_due_list").length;
  assert.equal(await s.saveReminder(), true);
  assert.deepEqual(c.named("ledger_record")[0].args,
    { what: "Call the plumber", toWhom: "Myself", dueDate: TODAY, linkedVersionIds: [], requestId: "u-1" });
  assert.deepEqual([f().open, s.add.value.text], [false, ""]);
  assert.ok(c.named("ledger_due_list").length > loadsBefore);

  // Saved for a day past the coming week: neither list shows it, and a line says where it went.
  s.setAddText("Renew the passport on 2027-01-20");
  s.openConfirm();
  assert.equal(f().dueDate, "2027-01-20");
  assert.equal(await s.saveReminder(), true);
  assert.deepEqual(s.savedAway.value, { commitmentId: "new-2", what: "Renew the passport", dueDate: "2027-01-20" });
  s.setAddText("Water the plants");
  s.openConfirm();
  assert.equal(s.savedAway.value, null, "a new form ends the line");
  ledger.closeForm();

  refuse = true;
  s.setAddText("Party");
  s.openConfirm();
  ledger.setFormField("dueDate", "2026-02-31");
  assert.equal(await s.saveReminder(), false);
  assert.equal(f().error, "Nothing was saved: \"2026-02-31\" isn't a valid date.");
  assert.deepEqual([f().open, f().saving, f().what, s.add.value.text], [true, false, "Party", ""]);
  refuse = false;

  // Cancelled, its words are gone from the field too: the next sentence is saved alone.
  ledger.closeForm();
  s.setAddText("flarb wibble zonk");
  s.openConfirm();
  assert.equal(s.add.value.text, "", "the form holds the words, not the field");
  ledger.closeForm();
  assert.equal(s.add.value.text, "");
  s.setAddText(s.add.value.text + "Call mum");
  s.openConfirm();
  assert.equal(f().what, "Call mum");
  assert.equal(await s.saveReminder(), true);
  assert.equal(c.named("ledger_record").at(-1).args.what, "Call mum");
});

test("accepting a proposal keeps its default use and records the ones after it", async () => {
  let queue = [
    { candidateId: "p1", content: "Likes tea", source: "Chat", privateByDefault: true },
    { candidateId: "p2", content: "Lives in Oslo", source: "Chat", privateByDefault: false },
  ];
  const { c, s, memory } = setUp({
    memory_review_list: () => queue,
    memory_decide_candidate: ({ candidateId }) => { queue = queue.filter((q) => q.candidateId !== candidateId); return "m"; },
  });
  await s.mount();
  assert.equal(s.proposalsLoaded.value, true);
  await s.accept("p1");
  assert.deepEqual(c.named("memory_decide_candidate")[0].args, { candidateId: "p1", decision: "accept", editedContent: null, useInAnswers: false });
  assert.deepEqual(s.leaving.value, { kind: "proposal", id: "p1", followers: ["p2"] });
  assert.deepEqual(memory.review.value.map((i) => i.candidateId), ["p2"]);
});

test("schedule lines and titles, and the history page's rows and counts", () => {
  const texts = { dailyAt: "Daily at {time}", daysAt: "{days} at {time}", morningBrief: "Morning brief", whatIsDue: "What is due" };
  for (const [expression, line] of [
    ["0 7 * * *", "Daily at 07:00"],
    ["0 7 * * 0,1,2,3,4,5,6", "Daily at 07:00"],
    ["30 18 * * 1,5", "Monday, Friday at 18:30"],
    ["*/5 * * * *", "*/5 * * * *"],
  ]) assert.equal(scheduleLine(expression, "en", texts), line, expression);
  assert.deepEqual([{ name: "Gym" }, { builtIn: true, name: "Morning brief", action: "morning_brief" }, { action: "morning_brief" }, { action: "what_is_due" }, { expression: "1 2 * * *" }].map((x) => scheduleTitle(x, texts)),
    ["Gym", "Morning brief", "Morning brief", "What is due", "1 2 * * *"]);

  const store = [{ id: "a", title: "Trip plans", updatedAt: 3 }, { id: "b", title: "Garden", archived: false, updatedAt: 5 }, { id: "p", private: true, updatedAt: 9 }];
  const archived = [{ id: "b", title: "Garden", archived: true, updatedAt: 1 }, { id: "c", title: "Old notes", preview: "the trip", archived: true, updatedAt: 2 }];
  const title = (th) => th.title;
  const all = historyRows(store, archived, { tab: "all", query: "", title });
  assert.deepEqual(all.rows.map((th) => th.id), ["b", "a"], "the store's copy of b replaces the archived one");
  assert.deepEqual(all.counts, { all: 2, archived: 1 });
  assert.deepEqual(historyRows(store, archived, { tab: "archived", query: " TRIP ", title }).rows.map((th) => th.id), ["c"], "the preview matches too");
});
