// The History page: what was remembered, forgotten and used, newest first,
// with the proof line of each forget.
import { Button, EmptyState } from "../components/controls.jsx";
import { memoryText as t } from "../strings/tables/memory.js";
import { startNewChat } from "../shell/new-chat.js";
import { collapseEvents, eventKindLabel, eventBody, eventProof, whenText } from "./memory-rules.js";

const FILTERS = ["all", "remembered", "forgotten", "used"];

function EventRow({ s, row, now }) {
  const e = row.event;
  const head = (
    <>
      <span class="memory-event-time">{whenText(e.at, now, t)}</span>
      <span class="memory-event-kind" data-testid="memory-event-kind">{eventKindLabel(row, t)}</span>
      <span class="memory-event-body" dir="auto">{eventBody(e, t)}</span>
    </>
  );
  if (e.kind === "forgotten") {
    const open = s.proofOpen.value === e.id;
    return (
      <li class="memory-event" data-testid={`memory-event-${e.id}`}>
        <button type="button" class="memory-event-main" aria-expanded={open ? "true" : "false"} data-testid={`memory-event-proof-btn-${e.id}`}
          onClick={() => s.toggleProof(e.id)}>{head}</button>
        {open ? <p class="memory-event-proof" data-testid="memory-event-proof" dir="auto">{eventProof(e, now, t)}</p> : null}
      </li>
    );
  }
  return (
    <li class="memory-event" data-testid={`memory-event-${e.id}`}>
      {e.memoryId ? <button type="button" class="memory-event-main" onClick={() => s.openMemory(e.memoryId)}>{head}</button> : <div class="memory-event-main">{head}</div>}
    </li>
  );
}

export function HistoryPage({ s }) {
  const filter = s.eventFilter.value;
  const events = s.events.value;
  const hideChips = filter === "all" && s.eventsLoaded.value && !events.length && !s.eventsError.value;
  const now = Date.now();
  let body;
  if (s.eventsError.value && !events.length) {
    body = <p class="banner banner-error" role="alert" dir="auto">{s.eventsError.value} <Button small onClick={s.loadEvents}>{t.tryAgain}</Button></p>;
  } else if (!s.eventsLoaded.value) {
    body = <ul class="memory-list" aria-busy="true">{[0, 1, 2, 3].map(() => <li class="memory-skeleton" />)}</ul>;
  } else if (!events.length) {
    const action = filter === "forgotten" ? { label: t.showAllEvents, onClick: () => s.setEventFilter("all") }
      : filter === "used" ? { label: t.startChat, onClick: () => startNewChat() } : { label: t.rememberSomething, onClick: () => s.openRemember() };
    body = <EmptyState testid="memory-events-empty" title={filter === "all" ? t.eventsEmptyTitle : t.eventsEmpty[filter]}
      body={filter === "all" ? t.eventsEmptyBody : null} primary={action} />;
  } else {
    body = (
      <>
        <ul class="memory-events" data-testid="memory-events">{collapseEvents(events).map((row) => <EventRow s={s} row={row} now={now} />)}</ul>
        {s.eventsError.value ? <p class="banner banner-error" role="alert" dir="auto">{s.eventsError.value}</p> : null}
        {s.eventsHasMore.value ? (
          <Button disabled={s.eventsLoadingMore.value} data-testid="memory-events-more" onClick={s.loadMoreEvents}>{s.eventsLoadingMore.value ? t.loading : t.showMore}</Button>
        ) : null}
      </>
    );
  }
  return (
    <div class="memory-history" data-testid="memory-history">
      {hideChips ? null : (
        <div class="memory-pills" role="group" aria-label={t.history}>
          {FILTERS.map((f) => (
            <button type="button" class="memory-pill" aria-pressed={filter === f ? "true" : "false"} data-testid={`memory-events-${f}`}
              onClick={() => s.setEventFilter(f)}>{t.eventFilters[f]}</button>
          ))}
        </div>
      )}
      {body}
    </div>
  );
}
