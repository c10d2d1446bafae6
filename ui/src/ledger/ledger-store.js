// The ledger store: the open commitments in due buckets, the recording form,
// and every change to one commitment (done with its undo, snooze, cancel,
// notes, who owes whom). One change runs at a time; loads and history
// batches keep only their latest answer.
import { signal, batch } from "@preact/signals";
import { commitmentText as t } from "../strings/tables/commitments.js";
import { fill } from "../strings/language.js";
import { appDetailsShown, errorText } from "../ipc/errors.js";
import { intlLocale } from "../strings/formats.js";
import { reminderFormFields } from "./reminder-sentence.js";

const BUCKETS = ["overdue", "due_today", "next_7_days", "later"];

const pad = (n) => String(n).padStart(2, "0");
const dateText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

export function localToday(now = new Date()) {
  return dateText(now);
}

// The local midnight of a "YYYY-MM-DD" text, or null when it is no date.
export function midnightOf(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ""));
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (d.getFullYear() !== Number(m[1]) || d.getMonth() !== Number(m[2]) - 1 || d.getDate() !== Number(m[3])) return null;
  return d;
}

// A due date as day and month name, the year only when it is not this
// year's; a text that is no date is shown as it is.
// The word a reminder's form fills in for the person themself, in each
// language the page has: whichever it was made in, it shows as this page's.
export const SELF_WORDS = new Set(["Myself", "أنا", "Ich selbst", "Yo", "Moi", "मैं खुद", "Saya sendiri", "自分", "Eu", "Kendim", "میں خود", "我自己"]);
export const shownWho = (who) => (SELF_WORDS.has(String(who ?? "").trim()) ? t.myself : who);

export function shownDueDate(text, lang, now = new Date()) {
  const d = midnightOf(text);
  if (!d) return String(text ?? "");
  const sameYear = d.getFullYear() === now.getFullYear();
  return d.toLocaleDateString(intlLocale(lang), sameYear ? { day: "numeric", month: "long" } : { day: "numeric", month: "long", year: "numeric" });
}

export function addDays(today, days) {
  const d = midnightOf(today);
  d.setDate(d.getDate() + days);
  return dateText(d);
}

export function isPastDate(text, today) {
  const d = midnightOf(text);
  const now = midnightOf(today);
  return d !== null && now !== null && d.getTime() < now.getTime();
}

// Non-empty buckets in order; entries keep the list's order within each.
export function dueBuckets(entries, today) {
  const now = midnightOf(today).getTime();
  const week = midnightOf(addDays(today, 7)).getTime();
  const by = { overdue: [], due_today: [], next_7_days: [], later: [] };
  for (const entry of entries) {
    const c = entry.commitment;
    if (c.status !== "open") continue;
    const due = midnightOf(c.due_date)?.getTime();
    const key = due === undefined ? "later" : due < now ? "overdue" : due === now ? "due_today" : due <= week ? "next_7_days" : "later";
    by[key].push(entry);
  }
  return BUCKETS.filter((key) => by[key].length).map((key) => ({ key, title: t.buckets[key], entries: by[key] }));
}

// Overdue entries first, then those due today, each with its bucket: the
// Today screen's list and the rail's count.
export function dueTodayList(entries, today) {
  return dueBuckets(entries, today)
    .filter((b) => b.key === "overdue" || b.key === "due_today")
    .flatMap((b) => b.entries.map((entry) => ({ entry, overdue: b.key === "overdue" })));
}

// The person is never missing: an empty one is the person themself.
export function missingField(form) {
  if (!form.what.trim()) return t.missingWhat;
  if (!form.dueDate.trim()) return t.missingDue;
  return null;
}

export function repeatValue(kind, days) {
  if (kind === "none") return null;
  if (kind !== "weekdays") return kind;
  return "weekdays:" + [...new Set(days)].sort((a, b) => a - b).join(",");
}

// A weekdays text's day numbers, sorted; null when it does not read.
export function weekdaysOf(repeat) {
  const m = /^weekdays:(.+)$/.exec(String(repeat ?? ""));
  if (!m) return null;
  const days = m[1].split(",").map((p) => (/^\+?\d+$/.test(p) ? Number(p) : NaN));
  if (!days.length || days.some((d) => !(d >= 1 && d <= 7))) return null;
  return [...new Set(days)].sort((a, b) => a - b);
}

// The note list: a JSON array, or a plain text counting as one note.
export function noteEntries(note) {
  if (note === null || note === undefined || note === "") return [];
  try {
    const list = JSON.parse(note);
    if (Array.isArray(list)) return list;
  } catch {
    // a plain text
  }
  return [{ text: String(note) }];
}

// The indexes of the notes a marker undoes. A marker names its note by stamp
// and author, which a merge of two devices' lists keeps; an earlier marker
// named the note's index.
export function undoneNotes(entries) {
  const key = (at, by) => `${JSON.stringify(at)}|${by ?? "person"}`;
  const named = new Set();
  const undone = new Set();
  for (const e of entries) {
    if (!e || typeof e !== "object") continue;
    if (Number.isInteger(e.undoes)) undone.add(e.undoes);
    else if (e.undoes && typeof e.undoes === "object" && e.undoes.added_at !== undefined) named.add(key(e.undoes.added_at, e.undoes.by));
  }
  entries.forEach((e, i) => {
    if (e && typeof e === "object" && e.undoes === undefined && e.added_at !== undefined && named.has(key(e.added_at, e.by))) undone.add(i);
  });
  return undone;
}

// The index of the last assistant note no marker undoes, or null.
export function undoableNote(entries) {
  const undone = undoneNotes(entries);
  for (let i = entries.length - 1; i >= 0; i -= 1) {
    const e = entries[i];
    if (e && typeof e === "object" && e.undoes === undefined && e.by === "assistant" && !undone.has(i)) return i;
  }
  return null;
}

export function dueDateMoves(history) {
  return (history ?? []).filter((h) => h.field === "due_date" && h.new_value).map((h) => ({ was: h.old_value, now: h.new_value }));
}

export function recordErrorText(error) {
  if (!error || typeof error !== "object" || typeof error.kind !== "string") return String(error ?? t.errOther);
  // A field is named as the form names it; the app's reason and detail are
  // English, so another language says the kind's sentence instead.
  const field = () => t.fieldNames[error.field] ?? error.field;
  switch (error.kind) {
    case "tier1_rejected": return fill(t.errTier1, { what: t.kinds[error.class] ?? t.unknownKind });
    case "missing_commitment_field": return fill(t.errMissing, { field: field() });
    case "invalid_due_date": return fill(t.errDate, { value: error.value });
    case "invalid_commitment_field": return t.fieldReasons?.[error.field] ?? fill(t.errField, { field: field() });
    case "invalid_link_target": return t.errLink;
    case "store_unavailable": return t.errStore;
    case "storage_failure": return appDetailsShown() ? fill(t.errStorage, { detail: error.detail }) : errorText(error);
    case "write_blocked": return appDetailsShown() ? fill(t.errBlocked, { reason: error.reason }) : errorText(error);
    default: return t.errOther;
  }
}

const emptyForm = () => ({ open: false, what: "", toWhom: "", dueDate: "", repeatKind: "none", repeatDays: [], saving: false, error: null });

export function createLedgerStore(client, { today = () => localToday(), uuid = () => crypto.randomUUID(), myself = () => t.myself } = {}) {
  const s = {
    commitments: signal([]),
    commitmentsLoaded: signal(false),
    commitmentsError: signal(null),
    focusedCommitment: signal(null),
    form: signal(emptyForm()),
    // The reminder the form saved last, so a page that does not show it can say where it went.
    justSaved: signal(null),
    nextDue: signal(null),
    cancelAsk: signal(null),
    noteDraft: signal(null),
    busy: signal(null),
    actionError: signal(null),
    actionErrorFor: signal(null),
    justDone: signal(null),
    snoozeAsk: signal(null),
    snoozeDate: signal(""),
    histories: signal({}),
  };
  let loadSeq = 0;
  let historySeq = 0;
  let newestLoad = Promise.resolve();

  // A read overtaken by a newer one answers once that one has landed, so a
  // caller that reads the list after awaiting never sees one older than its call.
  s.loadCommitments = (options) => {
    const mine = ++loadSeq;
    newestLoad = load(mine, options);
    return newestLoad;
  };
  const load = async (mine, { histories = true } = {}) => {
    try {
      const list = await client.call("ledger_due_list", { asOfDate: today() });
      if (mine !== loadSeq) return newestLoad;
      batch(() => {
        s.commitments.value = Array.isArray(list) ? list : [];
        s.commitmentsError.value = null;
        s.commitmentsLoaded.value = true;
      });
    } catch (error) {
      if (mine !== loadSeq) return newestLoad;
      batch(() => {
        s.commitments.value = [];
        s.commitmentsError.value = recordErrorText(error);
        s.commitmentsLoaded.value = true;
      });
      return;
    }
    if (!histories) return;
    const batchNo = ++historySeq;
    const ids = s.commitments.peek().map((e) => e.commitment.commitment_id);
    const read = await Promise.all(ids.map((id) =>
      client.call("ledger_commitment_history", { commitmentId: id }).then((h) => (Array.isArray(h) ? h : []), () => [])));
    if (batchNo !== historySeq) return;
    s.histories.value = Object.fromEntries(ids.map((id, i) => [id, read[i]]));
  };

  // Every change to one commitment: one at a time, its error on its card.
  const change = async (id, run) => {
    if (s.busy.peek() !== null) return false;
    batch(() => {
      s.busy.value = id;
      s.actionError.value = null;
      s.actionErrorFor.value = null;
    });
    try {
      await run();
      return true;
    } catch (error) {
      batch(() => {
        s.actionError.value = recordErrorText(error);
        s.actionErrorFor.value = id;
      });
      return false;
    } finally {
      s.busy.value = null;
    }
  };

  // The one reminder form, wherever it is opened (Today, Memory): a typed
  // sentence fills what it says, who and the day it is due; what it does
  // not say starts as the person themself, today.
  s.openForm = (what = "") => {
    if (s.form.peek().open) return;
    s.justSaved.value = null;
    const read = reminderFormFields(what, today());
    s.form.value = { ...emptyForm(), open: true, what: read.what, toWhom: read.toWhom || myself(), dueDate: read.dueDate || today() };
  };
  s.closeForm = () => { s.form.value = emptyForm(); };
  s.setFormField = (field, value) => { s.form.value = { ...s.form.peek(), [field]: value, error: null }; };
  s.setRepeatKind = (kind) => { s.form.value = { ...s.form.peek(), repeatKind: kind, error: null }; };
  s.toggleRepeatDay = (day) => {
    const days = s.form.peek().repeatDays;
    s.form.value = { ...s.form.peek(), repeatDays: days.includes(day) ? days.filter((d) => d !== day) : [...days, day], error: null };
  };

  s.saveForm = async () => {
    const form = s.form.peek();
    if (!form.open || form.saving) return;
    const missing = missingField(form);
    if (missing) return void (s.form.value = { ...form, error: fill(t.isNeeded, { field: missing }) });
    if (form.repeatKind === "weekdays" && !form.repeatDays.length) return void (s.form.value = { ...form, error: t.oneDayNeeded });
    s.form.value = { ...form, saving: true, error: null };
    const args = { what: form.what.trim(), toWhom: form.toWhom.trim() || myself(), dueDate: form.dueDate, linkedVersionIds: [], requestId: uuid() };
    const repeat = repeatValue(form.repeatKind, form.repeatDays);
    if (repeat) args.repeat = repeat;
    let id;
    try {
      id = await client.call("ledger_record", args);
    } catch (error) {
      s.form.value = { ...s.form.peek(), saving: false, error: recordErrorText(error) };
      return false;
    }
    s.form.value = emptyForm();
    await s.loadCommitments();
    s.justSaved.value = { commitmentId: typeof id === "string" ? id : null, what: args.what, dueDate: args.dueDate };
    return true;
  };

  s.markDone = async (id) => {
    batch(() => { s.nextDue.value = null; s.justDone.value = null; });
    const entry = s.commitments.peek().find((e) => e.commitment.commitment_id === id);
    const before = new Set(s.commitments.peek().map((e) => e.commitment.commitment_id));
    if (!(await change(id, () => client.call("ledger_mark_done", { commitmentId: id })))) return;
    s.focusedCommitment.value = null;
    const c = entry?.commitment;
    if (c && !c.repeat) {
      s.justDone.value = { commitmentId: id, what: c.what, toWhom: c.to_whom, dueDate: c.due_date, direction: c.direction ?? "i_owe" };
    }
    await s.loadCommitments();
    if (c?.repeat) {
      const next = s.commitments.peek().find((e) =>
        !before.has(e.commitment.commitment_id) && e.commitment.what === c.what && e.commitment.to_whom === c.to_whom);
      s.nextDue.value = next ? next.commitment.due_date : null;
    }
  };

  s.undoDone = async () => {
    const done = s.justDone.peek();
    if (!done || s.busy.peek() !== null) return;
    let recorded = done.recordedId ?? null;
    const ok = await change("undo", async () => {
      if (!recorded) {
        const links = await client.call("ledger_active_links", { commitmentId: done.commitmentId });
        recorded = await client.call("ledger_record", {
          what: done.what, toWhom: done.toWhom, dueDate: done.dueDate,
          linkedVersionIds: Array.isArray(links) ? links : [], requestId: uuid(),
        });
      }
      if (done.direction === "owed_to_me") await client.call("ledger_set_direction", { commitmentId: recorded, direction: "owed_to_me" });
    });
    if (!ok) {
      if (recorded) s.justDone.value = { ...done, recordedId: recorded };
      return;
    }
    s.justDone.value = null;
    await s.loadCommitments({ histories: false });
  };

  s.askSnooze = (id) => batch(() => { s.snoozeAsk.value = id; s.snoozeDate.value = ""; });
  s.closeSnooze = () => { s.snoozeAsk.value = null; };
  s.setSnoozeDate = (text) => { s.snoozeDate.value = text; };
  const moveTo = async (id, date) => {
    if (await change(id, () => client.call("ledger_edit", { commitmentId: id, fields: { due_date: date } }))) {
      s.snoozeAsk.value = null;
      await s.loadCommitments();
    }
  };
  s.snoozeBy = (id, days) => (days === 1 || days === 7 ? moveTo(id, addDays(today(), days)) : Promise.resolve());
  s.snoozeToDate = async (id) => {
    const date = s.snoozeDate.peek();
    if (!date) return;
    if (isPastDate(date, today())) {
      batch(() => {
        s.actionError.value = fill(t.errPastDate, { value: date });
        s.actionErrorFor.value = id;
      });
      return;
    }
    await moveTo(id, date);
  };

  s.askCancel = (id) => { s.cancelAsk.value = id; };
  s.keepCommitment = () => { s.cancelAsk.value = null; };
  s.confirmCancel = async (id) => {
    if (s.cancelAsk.peek() !== id) return;
    if (await change(id, () => client.call("ledger_cancel", { commitmentId: id }))) {
      batch(() => { s.cancelAsk.value = null; s.focusedCommitment.value = null; });
      await s.loadCommitments();
    }
  };

  s.startNote = (id) => { s.noteDraft.value = { commitmentId: id, text: "", saving: false }; };
  s.setNoteText = (text) => { if (s.noteDraft.peek()) s.noteDraft.value = { ...s.noteDraft.peek(), text }; };
  s.cancelNote = () => { s.noteDraft.value = null; };
  s.saveNote = async () => {
    const draft = s.noteDraft.peek();
    if (!draft || draft.saving || !draft.text.trim()) return;
    s.noteDraft.value = { ...draft, saving: true };
    const ok = await change(draft.commitmentId, () =>
      client.call("ledger_add_note", { commitmentId: draft.commitmentId, text: draft.text.trim(), requestId: uuid() }));
    if (!ok) return void (s.noteDraft.value = { ...s.noteDraft.peek(), saving: false });
    s.noteDraft.value = null;
    await s.loadCommitments();
  };
  s.undoAssistantNote = async (id, index) => {
    if (await change(id, () => client.call("ledger_undo_note", { commitmentId: id, entryIndex: index, requestId: uuid() })))
      await s.loadCommitments();
  };

  // The Reminders tab flips with the ledger's own command; the People tab
  // has its own, with its own refusal texts.
  s.flipDirection = async (id) => {
    const c = s.commitments.peek().find((e) => e.commitment.commitment_id === id)?.commitment;
    if (!c) return;
    const direction = (c.direction ?? "i_owe") === "i_owe" ? "owed_to_me" : "i_owe";
    if (await change(id, () => client.call("ledger_set_direction", { commitmentId: id, direction }))) await s.loadCommitments();
  };

  return s;
}
