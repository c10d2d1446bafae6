// The Reminders tab: the quick-add row, the recording form, and the open
// commitments in due buckets as cards with their notes, date moves, snooze,
// cancel and who-owes-whom.
import { useEffect, useRef } from "preact/hooks";
import { Button, EmptyState, TextField } from "../components/controls.jsx";
import { DateField } from "../components/date-field.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { ReminderForm } from "./reminder-form.jsx";
import { commitmentText as t } from "../strings/tables/commitments.js";
import { fill, currentLanguage } from "../strings/language.js";
import { ledgerStore } from "./ledger-app.js";
import { dueBuckets, localToday, shownDueDate, shownWho, weekdaysOf, noteEntries, undoableNote, undoneNotes, dueDateMoves } from "./ledger-store.js";
import "./ledger.css";
import { intlLocale, listText } from "../strings/formats.js";

const shownDate = (text) => shownDueDate(text, currentLanguage());

function noteTime(at) {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return null;
  const day = d.toLocaleDateString(intlLocale(), { day: "numeric", month: "short" });
  return `${day} ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

function repeatLine(repeat) {
  if (repeat === "daily") return t.repeatsDaily;
  if (repeat === "weekly") return t.repeatsWeekly;
  if (repeat === "monthly") return t.repeatsMonthly;
  const days = weekdaysOf(repeat);
  return days ? fill(t.repeatsOn, { days: listText(days.map((d) => t.dayShort[d])) }) : null;
}

function Card({ s, entry }) {
  const c = entry.commitment;
  const id = c.commitment_id;
  const busy = s.busy.value === id;
  const el = useRef(null);
  const saveNoteByPress = useAfterKeys(() => s.saveNote(), { dimmed: !s.noteDraft.value?.text?.trim() });
  const focused = s.focusedCommitment.value === id;
  useEffect(() => {
    if (!focused || !el.current) return;
    el.current.scrollIntoView?.({ block: "center" });
    el.current.focus();
  }, [focused]);
  const owedToMe = c.direction === "owed_to_me";
  const entries = noteEntries(c.note);
  const undone = undoneNotes(entries);
  const undoable = undoableNote(entries);
  const flags = (entry.flags ?? []).map((f) => (f === "superseded_by" ? t.flagSuperseded : f === "target_deleted" ? t.flagDeleted : null)).filter(Boolean);
  const repeat = repeatLine(c.repeat);
  const draft = s.noteDraft.value?.commitmentId === id ? s.noteDraft.value : null;
  const error = s.actionErrorFor.value === id ? s.actionError.value : null;
  const today = localToday();
  return (
    <article class={`commitment-card${focused ? " focused" : ""}`} ref={el} tabIndex={-1} data-testid={`commitment-${id}`} aria-busy={busy ? "true" : "false"}>
      {focused && c.due_date === today ? <p class="visually-hidden" role="status">{fill(t.focusAnnounce, { what: c.what, who: shownWho(c.to_whom) })}</p> : null}
      <p class="commitment-what">{c.what}</p>
      <p class="commitment-meta muted">
        {fill(owedToMe ? t.from : t.to, { who: shownWho(c.to_whom) })} · {fill(t.due, { date: shownDate(c.due_date) })}
      </p>
      {repeat ? <p class="commitment-repeat" data-testid="repeat-line">↻ {repeat}</p> : null}
      {flags.length ? <p class="commitment-flag" data-testid="flag-line">{fill(t.checkThis, { flags: flags.join(", ") })}</p> : null}
      {dueDateMoves(s.histories.value[id]).map((m) => (
        <p class="muted">{fill(t.moved, { was: m.was ? shownDate(m.was) : t.noDate, now: shownDate(m.now) })}</p>
      ))}
      {entries.map((e, i) => {
        if (!e || typeof e !== "object" || e.undoes !== undefined) return null;
        const time = e.added_at ? noteTime(e.added_at) : null;
        const text = e.by === "assistant" ? [t.addedByTolvar, time, e.text].filter(Boolean).join(" · ") : fill(t.noteLine, { note: e.text });
        return (
          <p class="commitment-note">
            {text}{undone.has(i) ? " " + t.noteUndone : ""}
            {undoable === i ? <Button small disabled={busy} onClick={() => s.undoAssistantNote(id, i)}>{t.undo}</Button> : null}
          </p>
        );
      })}
      {s.snoozeAsk.value === id ? (
        <div class="snooze-menu" data-testid="snooze-menu">
          <Button small disabled={busy} onClick={() => s.snoozeBy(id, 1)}>{t.tomorrow}</Button>
          <Button small disabled={busy} onClick={() => s.snoozeBy(id, 7)}>{t.nextWeek}</Button>
          <label>{t.pickDate}
            <DateField testid="snooze-date" value={s.snoozeDate.value} label={t.pickDate} names={t.dateParts} onChange={(v) => s.setSnoozeDate(v)} />
          </label>
          <Button small data-testid="snooze-move" disabled={busy || !s.snoozeDate.value} onClick={() => s.snoozeToDate(id)}>{t.moveIt}</Button>
          <Button small onClick={() => s.closeSnooze()}>{t.close}</Button>
        </div>
      ) : null}
      {draft ? (
        <div class="note-draft">
          <label>{t.noteField}
            <input class="control" data-testid="note-field" value={draft.text} ref={(n) => n && !draft.text && n.focus()} onInput={(e) => s.setNoteText(e.currentTarget.value)} />
          </label>
          <Button small kind="primary" data-testid="note-save" disabled={draft.saving} dimmed={!draft.text.trim()} onClick={saveNoteByPress} onMouseDown={keepTypingFocus}>{t.saveNote}</Button>
          <Button small disabled={busy} onClick={() => s.askSnooze(id)}>{t.snooze}</Button>
          <Button small onClick={() => s.cancelNote()}>{t.cancel}</Button>
        </div>
      ) : s.cancelAsk.value === id ? (
        <div class="cancel-ask" role="alertdialog">
          <p>{t.cancelAsk}{c.repeat ? " " + t.cancelRepeating : ""}</p>
          <Button small kind="danger" disabled={busy} onClick={() => s.confirmCancel(id)}>{t.cancelCommitment}</Button>
          <Button small disabled={busy} onClick={() => s.keepCommitment()}>{t.keepIt}</Button>
        </div>
      ) : (
        <div class="commitment-actions">
          <Button small kind="primary" data-testid="mark-done" disabled={busy} onClick={() => s.markDone(id)}>{t.markDone}</Button>
          <Button small disabled={busy} onClick={() => s.startNote(id)}>{t.addNote}</Button>
          <Button small data-testid="snooze" disabled={busy} onClick={() => s.askSnooze(id)}>{t.snooze}</Button>
          <Button small data-testid="direction" disabled={busy} onClick={() => s.flipDirection(id)}>{owedToMe ? t.iOweThem : t.theyOweMe}</Button>
          <Button small disabled={busy} onClick={() => s.askCancel(id)}>{t.cancel}</Button>
        </div>
      )}
      {error ? <p class="form-error" role="alert" data-testid="card-error">{error}</p> : null}
    </article>
  );
}

// The person page of the People tab draws the same cards.
export { Card as CommitmentCard };

export function RemindersTab({ s = ledgerStore() }) {
  useEffect(() => { s.loadCommitments(); }, []);
  const form = s.form.value;
  const list = s.commitments.value;
  const loaded = s.commitmentsLoaded.value;
  const emptyQuiet = loaded && !list.length && !s.commitmentsError.value;
  const focused = s.focusedCommitment.value;
  const done = s.justDone.value;
  return (
    <section class="screen reminders-tab" data-testid="commitments-tab">
      <h1>{t.tab}</h1>
      {!form.open ? (
        <div class="quick-add">
          <TextField data-testid="quick-add" placeholder={t.quickAdd} aria-label={t.quickAdd}
            onKeyDown={(e) => { if (e.key === "Enter") { const v = e.currentTarget.value.trim(); e.currentTarget.value = ""; s.openForm(v); } }} />
          <Button onClick={(e) => { const f = e.currentTarget.previousElementSibling; const v = f.value.trim(); f.value = ""; s.openForm(v); }}>{t.add}</Button>
          {!emptyQuiet ? <Button kind="primary" data-testid="new-reminder" onClick={() => s.openForm()}>{t.newReminder}</Button> : null}
        </div>
      ) : <ReminderForm s={s} place="memory" />}
      {s.commitmentsError.value ? (
        <div class="banner" role="alert">{s.commitmentsError.value} <Button small onClick={() => s.loadCommitments()}>{t.tryAgain}</Button></div>
      ) : null}
      {s.actionError.value ? <div class="banner" role="alert" data-testid="action-error">{s.actionError.value}</div> : null}
      <p role="status" aria-live="polite" data-testid="next-due">{s.nextDue.value ? fill(t.nextDue, { date: shownDate(s.nextDue.value) }) : ""}</p>
      {done ? (
        <p class="just-done" data-testid="just-done">{fill(t.doneUndo, { what: done.what })}{" "}
          <Button small data-testid="undo-done" disabled={s.busy.value !== null} onClick={() => s.undoDone()}>{t.undo}</Button></p>
      ) : null}
      {loaded && focused && !list.some((e) => e.commitment.commitment_id === focused) ? <p class="muted">{t.noLongerOpen}</p> : null}
      {!loaded ? [0, 1, 2].map(() => <div class="skeleton-row" aria-hidden="true" />) : !list.length ? (
        !s.commitmentsError.value ? (
          <EmptyState testid="reminders-empty" title={t.emptyTitle} body={t.emptyBody}
            primary={{ label: t.newReminder, onClick: () => s.openForm() }} />
        ) : null
      ) : dueBuckets(list, localToday()).map((b) => (
        <section class={`due-bucket bucket-${b.key}`} data-testid={`bucket-${b.key}`}>
          <h2>{b.title}</h2>
          {b.entries.map((entry) => <Card key={entry.commitment.commitment_id} s={s} entry={entry} />)}
        </section>
      ))}
    </section>
  );
}
