// The Today screen: the greeting, getting started or the empty day, and the
// tabbed body with the due list, the quick add, the proposals waiting and
// what changed since yesterday. Every text from the store is drawn as text.
import { OwnText } from "../components/own-text.jsx";
import { useEffect, useRef, useState } from "preact/hooks";
import { Button, SegmentedControl, Switch } from "../components/controls.jsx";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import { todayText as t } from "../strings/tables/today.js";
import { memoryText as mt } from "../strings/tables/memory.js";
import { schedulesText as sct } from "../strings/tables/schedules.js";
import { fill, currentLanguage } from "../strings/language.js";
import { focusById, keepFocus } from "../components/focus.js";
import { conversationsOpen } from "../state/layout.js";
import { shownDueDate, shownWho } from "../ledger/ledger-store.js";
import { ledgerStore } from "../ledger/ledger-app.js";
import { ReminderForm } from "../ledger/reminder-form.jsx";
import { memoryStore } from "../memory/memory-app.js";
import { MemoryCard } from "../memory/memory-card.jsx";
import { sourceText } from "../memory/memory-rules.js";
import { memoryLink } from "../chat/side-panel-state.js";
import { threadStore, chatStore, openNewChat } from "../chat/chat-app.js";
import { launchFlags } from "../ipc/client.js";
import { schedulesStore } from "../schedules/schedules-app.js";
import { RunRows } from "../schedules/schedules-screen.jsx";
import { sortThreads, threadTitle, rowTime } from "../chat/thread-store.js";
import { startNewChat } from "../shell/new-chat.js";
import { greetingKey, dayLine, shownTab, badge, phase, focusAfterLeave, continueThreads, scheduleLine, scheduleTitle, historyRows } from "./today-rules.js";
import { todayStore } from "./today-app.js";
import "./today.css";

const STEP_TEXT = { model: "stepModel", ask: "stepAsk", remember: "stepRemember", private: "stepPrivate" };
const STEP_LINK = { model: "#/models", remember: "#/memory", private: "#/network" };
const RECENT_RUNS = 3;

function Header() {
  const now = new Date();
  return (
    <header class="today-header">
      <h1 id="today-title" tabIndex={-1} data-testid="today-greeting">{t[greetingKey(now.getHours())]}</h1>
      <p class="muted" data-testid="today-subtitle">{dayLine(now, currentLanguage())} · {t.staysHere}</p>
      <span class="today-offline">{t.offline}</span>
    </header>
  );
}

function StartCard({ s, open }) {
  const { steps, done, total } = s.start.value;
  return (
    <details class="today-card today-start" open={open} data-testid="today-start">
      <summary data-testid="today-start-summary">{t.startTitle} <span class="muted">{fill(t.startCount, { done, total })}</span></summary>
      <ol class="today-steps">
        {steps.map((step) => {
          const mark = (
            <>
              <span class={`today-step-mark${step.done ? " is-done" : ""}`} aria-hidden="true">{step.done ? "✓" : ""}</span>
              <span class="visually-hidden">{step.done ? t.stepDone : t.stepNotDone}</span>
            </>
          );
          const label = t[STEP_TEXT[step.key]];
          return (
            <li data-testid={`today-step-${step.key}`} data-done={step.done ? "true" : "false"}>
              {step.key === "ask"
                ? <button type="button" class="today-step" onClick={() => startNewChat()}>{mark}{label}</button>
                : <a class="today-step" href={STEP_LINK[step.key]}>{mark}{label}</a>}
            </li>
          );
        })}
      </ol>
      <Button small kind="quiet" aria-label={`${t.hide}: ${t.startTitle}`} data-testid="today-start-hide" onClick={() => s.hideStart()}>{t.hide}</Button>
    </details>
  );
}

function EmptyDay({ s }) {
  useEffect(() => { focusById("today-empty"); }, []);
  return (
    <section class="today-card today-empty" data-testid="today-empty-card">
      <h2 id="today-empty" tabIndex={-1}>{t.emptyTitle}</h2>
      <div class="today-actions">
        <Button kind="primary" data-testid="today-start-chat" onClick={() => startNewChat()}>{t.startChat}</Button>
        <Button data-testid="today-browse" onClick={() => { window.location.hash = "#/chat"; conversationsOpen.value = true; }}>{t.browse}</Button>
      </div>
    </section>
  );
}

function Banners({ s }) {
  const ledger = ledgerStore();
  const memory = memoryStore();
  const rows = [
    [t.whatCommitments, ledger.commitmentsError.value, () => ledger.loadCommitments({ histories: false })],
    [t.whatChanges, s.changesError.value, () => s.loadChanges()],
    [t.whatProposals, memory.reviewError.value, () => s.loadProposals()],
  ].filter(([, error]) => error);
  return rows.map(([what, error, retry]) => (
    <div class="banner banner-error today-banner" role="alert" dir="auto" data-testid="today-error">
      <span>{fill(t.couldNotRead, { what, error })}</span>
      <Button small aria-label={fill(t.tryAgainWhat, { what })} onClick={retry}>{t.tryAgain}</Button>
    </div>
  ));
}

function UndoBar() {
  const ledger = ledgerStore();
  const done = ledger.justDone.value;
  if (!done) return null;
  return (
    <div class="today-undo" role="status" data-testid="today-undo">
      <span dir="auto">{fill(t.doneUndo, { what: done.what })}</span>
      <Button small disabled={ledger.busy.value !== null} onClick={() => ledger.undoDone()}>{t.undo}</Button>
    </div>
  );
}

function ReminderRow({ s, entry, overdue = false }) {
  const ledger = ledgerStore();
  const c = entry.commitment;
  return (
    <li class={`today-due-row${overdue ? " is-overdue" : ""}`} data-testid={`today-due-${c.commitment_id}`}>
      <button type="button" class="today-check" id={`today-done-${c.commitment_id}`} aria-label={fill(t.markDone, { what: c.what })}
        disabled={ledger.busy.value === c.commitment_id} onClick={() => s.markDone(c.commitment_id)} />
      <div>
        <p class="today-row-text" dir="auto">{overdue ? <span class="today-dot" aria-hidden="true" /> : null}<OwnText text={c.what} /></p>
        <p class="muted today-row-meta" dir="auto">
          {fill(t.to, { who: shownWho(c.to_whom) })} · {overdue ? t.overdue : ""}{fill(t.due, { date: shownDueDate(c.due_date, currentLanguage()) })}
        </p>
      </div>
    </li>
  );
}

// What is due or overdue, then what falls due in the coming week; "View all"
// on the first list drawn.
function DueList({ s }) {
  const ledger = ledgerStore();
  const due = s.due.value;
  const coming = s.comingUp.value;
  if (!due.length && !coming.length) return null;
  const viewAll = <a href="#/memory" class="today-link">{t.viewAll}</a>;
  return (
    <>
      {ledger.actionError.value ? <p class="banner banner-error" role="alert" dir="auto">{ledger.actionError.value}</p> : null}
      {due.length ? (
        <section class="today-section" data-testid="today-due" aria-labelledby="today-due-title">
          <div class="today-section-head">
            <h2 id="today-due-title" tabIndex={-1}>{t.dueTitle}
              <span class="memory-badge" aria-label={fill(t.dueCount, { n: due.length })}>{badge(due.length)}</span></h2>
            {viewAll}
          </div>
          <ul class="today-rows">{due.map(({ entry, overdue }) => <ReminderRow s={s} entry={entry} overdue={overdue} />)}</ul>
        </section>
      ) : null}
      {coming.length ? (
        <section class="today-section" data-testid="today-coming-up" aria-labelledby="today-coming-up-title">
          <div class="today-section-head">
            <h2 id="today-coming-up-title" tabIndex={-1}>{t.comingUpTitle}
              <span class="memory-badge" aria-label={fill(t.comingUpCount, { n: coming.length })}>{badge(coming.length)}</span></h2>
            {due.length ? null : viewAll}
          </div>
          <ul class="today-rows">{coming.map((entry) => <ReminderRow s={s} entry={entry} />)}</ul>
        </section>
      ) : null}
    </>
  );
}

// The quick add: the sentence opens the one reminder form (Memory's too)
// under the field, which takes the focus back when the form closes.
export function QuickAdd({ s }) {
  const ledger = ledgerStore();
  const a = s.add.value;
  const open = ledger.form.value.open;
  const field = useRef(null);
  const wasOpen = useRef(false);
  useEffect(() => {
    if (!open && wasOpen.current) field.current?.focus();
    wasOpen.current = open;
  }, [open]);
  const away = s.savedAway.value;
  const adding = useSubmitAfterKeys(() => s.openConfirm(), { dimmed: !a.text.trim() });
  return (
    <section class="today-section today-add" data-testid="today-add">
      <form class="today-add-row" onSubmit={adding.submit}>
        <input class="control" ref={field} value={a.text} placeholder={t.addReminder} aria-label={t.addReminder} dir="auto" data-testid="today-add-text"
          disabled={open} onInput={(e) => s.setAddText(e.currentTarget.value)} />
        {/* Drawn as the step to take once there is something to add: plain, it reads as dimmed beside the focused field. */}
        <Button type="submit" kind={a.text.trim() ? "primary" : undefined} disabled={open} data-testid="today-add-button" {...adding.press}>{t.add}</Button>
      </form>
      {open ? <ReminderForm s={ledger} place="today" /> : null}
      {away && !open ? (
        <p class="muted" role="status" dir="auto" data-testid="today-saved-away">
          {fill(t.savedAway, { what: away.what, date: shownDueDate(away.dueDate, currentLanguage()) })}{" "}
          <a href="#/memory" class="today-link" data-testid="today-saved-away-open"
            onClick={(e) => { e.preventDefault(); ledger.focusedCommitment.value = away.commitmentId; memoryLink("commitments", away.commitmentId); }}>
            {t.openReminders}</a>
        </p>
      ) : null}
    </section>
  );
}

function Proposals({ s }) {
  const memory = memoryStore();
  const items = memory.review.value;
  if (!items.length) return null;
  return (
    <section class="today-section" data-testid="today-proposals" aria-labelledby="today-proposals-title">
      <div class="today-section-head">
        <h2 id="today-proposals-title" tabIndex={-1}>{t.proposalsTitle}
          <span class="memory-badge" aria-label={fill(t.proposalsCount, { n: items.length })}>{badge(items.length)}</span></h2>
        <Button small kind="quiet" onClick={() => memoryLink("home")}>{t.reviewAll}</Button>
      </div>
      <p class="muted">{t.proposalsLead}</p>
      {items.map((item) => {
        const id = item.candidateId;
        const busy = item.state === "saving";
        if (item.conflict) {
          return (
            <MemoryCard id={id} testId="today-proposal" text={item.content} busy={busy} error={item.error} noAcceptDismiss noEdit
              extra={(
                <>
                  <p class="memory-conflict">{mt.differentFromKnown}</p>
                  <p class="muted" dir="auto">{fill(mt.tolvarKeeps, { text: item.conflict.text })}</p>
                </>
              )}>
              <Button small id={`today-accept-${id}`} disabled={busy} data-testid={`today-proposal-keepboth-${id}`} onClick={() => s.keepBoth(id)}>
                {busy ? mt.saving : mt.keepBoth}</Button>
              <Button small disabled={busy} onClick={() => s.replace(id)}>{mt.replace}</Button>
              <Button kind="quiet" small disabled={busy} onClick={() => s.dismiss(id)}>{mt.notTrue}</Button>
            </MemoryCard>
          );
        }
        return (
          <MemoryCard id={id} testId="today-proposal" text={item.content} meta={sourceText(item.source, mt)} busy={busy} error={item.error} noEdit
            acceptId={`today-accept-${id}`} acceptLabel={fill(t.acceptWhat, { content: item.content })}
            dismissLabel={fill(t.dismissWhat, { content: item.content })}
            onAccept={() => s.accept(id)} onDismiss={() => s.dismiss(id)} />
        );
      })}
    </section>
  );
}

function Changes({ s }) {
  const list = s.shownChanges.value;
  if (!list.length) return null;
  return (
    <section class="today-section" data-testid="today-changes" aria-labelledby="today-changes-title">
      <h2 id="today-changes-title" tabIndex={-1}>{t.changesTitle}</h2>
      <ul class="today-rows">
        {list.map((c) => (
          <li>
            <button type="button" class="today-change" aria-label={fill(t.openWhat, { text: c.text })} data-testid={`today-change-${c.memoryId}`}
              onClick={() => memoryLink("open", c.memoryId)}>
              <span class="today-row-text" dir="auto"><OwnText text={c.text} /></span>
              <span class="muted today-row-meta" dir="auto">{c.change === "added" ? t.added : t.corrected} · {sourceText(c.source, mt)}</span>
            </button>
          </li>
        ))}
      </ul>
      <Button small kind="quiet" onClick={() => memoryLink("home")}>{t.seeAll}</Button>
    </section>
  );
}

function ContinuePanel() {
  const threads = threadStore();
  const today = todayStore();
  const list = continueThreads(sortThreads(threads.threads.value));
  const now = Date.now();
  return (
    <section class="today-section" data-testid="today-continue" aria-labelledby="today-continue-title">
      <div class="today-section-head">
        <h2 id="today-continue-title">{t.continueTitle}</h2>
        <Button small kind="quiet" data-testid="today-open-history" onClick={() => today.openHistory()}>{t.tabChat}</Button>
        <Button small aria-label={t.newChat} title={t.newChat} onClick={() => startNewChat()}>+</Button>
      </div>
      {list.length ? (
        <ul class="today-rows">
          {list.map((th) => (
            <li>
              <a class="today-change" href={`#/chat/${encodeURIComponent(th.id)}`} data-testid={`today-thread-${th.id}`}>
                <span class="today-row-text" dir="auto">{th.pinned ? <span aria-label={t.pinned}>📌 </span> : null}<OwnText text={threadTitle(th)} testId="today-thread-title" /></span>
                <span class="muted today-row-meta">{rowTime(th.updatedAt ?? now, now)}</span>
              </a>
            </li>
          ))}
        </ul>
      ) : (
        <>
          <p class="muted">{t.noConversations}</p>
          <Button onClick={() => startNewChat()}>{t.startChat}</Button>
        </>
      )}
    </section>
  );
}

// Focus after a due item or a proposal left its list.
function useLeaveFocus(s) {
  const memory = memoryStore();
  const leaving = s.leaving.value;
  const dueIds = s.reminderIds.value;
  const reviewIds = memory.review.value.map((i) => i.candidateId);
  const held = useRef(null);
  const release = () => { held.current?.(); held.current = null; };
  useEffect(() => release, []);
  useEffect(() => {
    // An effect of an earlier draw can run after the person acted on the
    // next item (effects wait for a paint, keys do not): it is that draw's
    // item, handled already or replaced, and it must not clear the new one.
    if (!leaving || s.leaving.peek() !== leaving) return;
    const present = leaving.kind === "due" ? dueIds : reviewIds;
    if (present.includes(leaving.id)) return;
    const fallbacks = leaving.kind === "due" ? ["today-changes-title", "today-proposals-title", "today-empty"] : ["today-empty"];
    const next = focusAfterLeave(leaving.followers, present, fallbacks, (id) => !!document.getElementById(id));
    s.leftHandled(leaving);
    release();
    if (next?.item) {
      focusById(leaving.kind === "due" ? `today-done-${next.item}` : `today-accept-${next.item}`);
      return;
    }
    if (next?.element) focusById(next.element);
    // The day is drawn again after its last item leaves (its phase, then
    // its lists, settle, as late as their reads answer): a focus lost to the
    // page's body then goes back to the fallback, until the person acts or
    // the screen leaves.
    held.current = keepFocus(fallbacks);
  });
}

// Upcoming schedules, with their switches, and the latest runs; nothing
// when there are none or they could not be read.
function SchedulesPanel() {
  const store = schedulesStore();
  useEffect(() => store.watchRuns(), []);
  const list = store.schedules.value;
  if (store.schedulesState.value === "failed" || !list.length) return null;
  const lang = currentLanguage();
  return (
    <>
    <section class="today-section" data-testid="today-schedules" aria-labelledby="today-schedules-title">
      <h2 id="today-schedules-title">{t.upcomingSchedules}</h2>
      <ul class="today-rows">
        {list.map((sch) => {
          const title = scheduleTitle(sch, sct);
          return (
            <li key={sch.id} class="today-schedule" data-testid="today-schedule">
              <span class="today-row-text">
                <span dir="auto" data-testid="today-schedule-title">{title}</span>{" "}
                <span class="muted today-row-meta" data-testid="today-schedule-line">{scheduleLine(sch.expression, lang, t)}</span>
              </span>
              <Switch checked={!!sch.enabled} label={title} testId="today-schedule-switch" onChange={(on) => store.setEnabled(sch.id, on)} />
            </li>
          );
        })}
      </ul>
    </section>
    {store.runs.value.length ? (
      <section class="today-section" data-testid="today-schedule-runs" aria-labelledby="today-runs-title">
        <div class="today-section-head">
          <h2 id="today-runs-title">{t.recentRuns}</h2>
          <a href="#/schedules" class="today-link">{t.allRuns}</a>
        </div>
        <RunRows store={store} limit={RECENT_RUNS} />
      </section>
    ) : null}
    </>
  );
}

export function HistoryRow({ th, today, onOpen }) {
  const threads = threadStore();
  const [menu, setMenu] = useState(false);
  const [editing, setEditing] = useState(null);
  const now = Date.now();
  const run = (fn) => () => { setMenu(false); fn(); };
  const renaming = useSubmitAfterKeys(async () => {
    if (editing === null) return;
    const name = editing.trim();
    if (name && name !== (th.title ?? "")) await threads.renameThread(th.id, name);
    setEditing(null);
  });
  if (editing !== null) {
    return (
      <li class="today-history-row">
        <form class="today-history-rename" onSubmit={renaming.submit}>
          <input class="control" aria-label={t.rename} value={editing} data-testid="today-history-rename-input" autoFocus
            onInput={(e) => setEditing(e.currentTarget.value)} onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); setEditing(null); } }} />
          <Button small kind="primary" type="submit" data-testid="today-history-rename-save" {...renaming.press}>{t.save}</Button>
          <Button small onClick={() => setEditing(null)}>{t.cancel}</Button>
        </form>
      </li>
    );
  }
  return (
    <li class="today-history-row" data-testid="today-history-row" data-id={th.id}>
      <a class="today-change" href={`#/chat/${encodeURIComponent(th.id)}`} onClick={onOpen}>
        <span class="today-row-text" dir="auto">{th.pinned ? <span aria-label={t.pinned}>📌 </span> : null}<OwnText text={threadTitle(th)} testId="today-thread-title" /></span>
        <span class="muted today-row-meta">{rowTime(th.updatedAt ?? now, now)}</span>
      </a>
      <button type="button" class="icon-btn" aria-label={t.chatActions} aria-haspopup="menu" aria-expanded={menu ? "true" : "false"}
        data-testid="today-history-actions" onClick={() => setMenu(!menu)}>⋯</button>
      {menu ? (
        <div role="menu" class="today-history-menu" aria-label={t.chatActions}
          onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); setMenu(false); } }}>
          <button type="button" role="menuitem" class="btn btn-quiet btn-small" onClick={run(() => setEditing(th.title ?? ""))}>{t.rename}</button>
          <button type="button" role="menuitem" class="btn btn-quiet btn-small" onClick={run(() => threads.setPinned(th.id, !th.pinned))}>{th.pinned ? t.unpin : t.pin}</button>
          <button type="button" role="menuitem" class="btn btn-quiet btn-small" data-testid="today-history-archive"
            onClick={run(() => today.setArchivedHere(th, !th.archived))}>{th.archived ? t.unarchive : t.archive}</button>
          <button type="button" role="menuitem" class="btn btn-danger btn-small" onClick={run(async () => {
            if ((await today.deleteHere(th.id)) && chatStore().openThreadId.peek() === th.id) openNewChat();
          })}>{t.delete}</button>
        </div>
      ) : null}
    </li>
  );
}

// The full-page chat history, over the Today screen.
function HistoryPage() {
  const today = todayStore();
  const threads = threadStore();
  useEffect(() => { document.querySelector("main")?.scrollTo?.(0, 0); }, []);
  const tab = today.historyTab.value;
  const { rows, counts } = historyRows(threads.threads.value, today.archived.value, { tab, query: today.historyQuery.value, title: threadTitle });
  return (
    <section class="screen today-screen today-history" role="region" aria-label={t.tabChat} data-testid="today-history">
      <header class="today-section-head">
        <Button small kind="quiet" data-testid="today-history-back" onClick={() => today.closeHistory()}>{t.back}</Button>
        <h1>{t.tabChat}</h1>
        <Button small aria-label={t.newChat} title={t.newChat} onClick={() => { today.closeHistory(); startNewChat(); }}>+</Button>
      </header>
      <input type="search" class="control" aria-label={t.searchConversations} placeholder={t.searchConversations} data-testid="today-history-search"
        value={today.historyQuery.value} onInput={(e) => { today.historyQuery.value = e.currentTarget.value; }} />
      <SegmentedControl id="today-history-tabs" label={t.tabChat} value={tab} testidPrefix="today-history-tab-" onChange={(v) => { today.historyTab.value = v; }}
        options={[{ value: "all", label: `${t.all} (${counts.all})` }, { value: "archived", label: `${t.archived} (${counts.archived})` }]} />
      {rows.length ? (
        <ul class="today-rows" data-testid="today-history-list">
          {rows.map((th) => <HistoryRow key={th.id} th={th} today={today} onOpen={() => today.closeHistory()} />)}
        </ul>
      ) : <p class="muted" data-testid="today-history-empty">{tab === "archived" ? t.noArchived : t.noConversations}</p>}
    </section>
  );
}

export function TodayScreen() {
  const s = todayStore();
  useEffect(() => { s.mount(); }, []);
  useLeaveFocus(s);
  const schedules = launchFlags.isOn("schedules");
  const planned = schedulesStore();
  useEffect(() => { if (schedules) planned.loadSchedules(); }, []);
  const shown = phase({
    loaded: s.loaded.value, reviewSettled: s.reviewSettled.value, empty: s.empty.value, history: s.history.value, startOpen: s.startShown.value,
    // The built-in brief is stored switched off: only a schedule that runs counts.
    schedules: schedules ? planned.schedules.value.filter((x) => x.enabled).length : 0,
  });
  const tab = shownTab(s.chosenTab.value);
  if (s.historyOpen.value) return <HistoryPage />;
  return (
    <section class="screen today-screen" role="region" aria-label={t.region} data-testid="today-view" data-phase={shown}>
      <Header />
      {shown === "loading" ? (
        <div class="today-loading">
          {[0, 1, 2].map(() => <div class="skeleton-row" aria-hidden="true" />)}
          <p role="status" class="muted">{t.gettingReady}</p>
        </div>
      ) : (
        <>
          <UndoBar />
          <Banners s={s} />
          {shown === "start" ? <StartCard s={s} open /> : null}
          {shown === "empty" ? <EmptyDay s={s} /> : null}
          {shown === "body" ? (
            <>
              {s.startShown.value ? <StartCard s={s} open={false} /> : null}
              <SegmentedControl id="today-tabs" label={t.tabsLabel} value={tab} testidPrefix="today-tab-" onChange={(v) => s.chooseTab(v)}
                options={[{ value: "chat", label: t.tabChat }, { value: "reminders", label: t.tabReminders },
                  ...(schedules ? [{ value: "schedules", label: t.tabSchedules }] : [])]} />
              <div class="today-panel" role="tabpanel" aria-label={tab === "chat" ? t.tabChat : tab === "schedules" ? t.tabSchedules : t.tabReminders}>
                {tab === "chat" ? <ContinuePanel /> : tab === "schedules" && schedules ? <SchedulesPanel /> : (
                  <>
                    <DueList s={s} />
                    <QuickAdd s={s} />
                    <Proposals s={s} />
                    <Changes s={s} />
                  </>
                )}
              </div>
            </>
          ) : null}
        </>
      )}
    </section>
  );
}
