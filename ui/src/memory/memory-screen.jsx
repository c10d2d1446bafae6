// The Memory screen: header, sections, the model banner, the memory list
// with its search, pills, filters, bulk bar and empty states, the rows with
// their menu, and the History page. Memory texts are drawn as text.
import { OwnText } from "../components/own-text.jsx";
import { useEffect, useRef } from "preact/hooks";
import { Lock, History as HistoryIcon, EllipsisVertical } from "lucide";
import { Button, Icon, SegmentedControl, EmptyState } from "../components/controls.jsx";
import { overlay, menuKeys } from "../components/focus.js";
import { memoryText as t } from "../strings/tables/memory.js";
import { peopleText } from "../strings/tables/people.js";
import { fill, counted } from "../strings/language.js";
import { RemindersTab } from "../ledger/reminders-tab.jsx";
import { PeopleTab } from "../people/people-tab.jsx";
import { memoryStore } from "./memory-app.js";
import { interviewStore, bringStore } from "./interview-app.js";
import { countLine, sectionTitle, filterBadge, shownText, rowTime, whenText, sourceText } from "./memory-rules.js";
import { HistoryPage } from "./memory-history.jsx";
import { ReviewSection } from "./memory-review.jsx";
import { RememberSheet } from "./remember-sheet.jsx";
import { DocumentsTab } from "./documents-tab.jsx";
import { MoreMenu, PausedBanner, EmptyLinks } from "./memory-more.jsx";
import { InterviewSheet } from "./interview-sheet.jsx";
import { BringSheet } from "./bring-sheet.jsx";
import "./memory.css";
import { backArrow } from "../components/arrows.js";

// The sections whose bodies are built; the others join as they are.
const SEGMENTS = ["overview", "documents", "commitments", "people"];

const focusId = (id) => requestAnimationFrame(() => document.getElementById(id)?.focus());

// The app a paste came from, by its name; the catch-all in this language.
const sourceLabel = (src) => (src.app === "other" ? t.otherApp : src.label);

function ModelBanner({ s }) {
  if (s.readiness.value === "ready") return null;
  return (
    <div class="banner memory-model-banner" role="status" data-testid="memory-model-banner">
      {s.modelChecking.value ? t.modelChecking : t.modelBanner} <a href="#/models">{t.openModels}</a>
    </div>
  );
}

function ProofNote({ s }) {
  const p = s.proof.value;
  if (!p) return null;
  return (
    <section class="memory-proof" data-testid="memory-proof" role="status">
      <h3>{fill(t.forgottenAt, { when: whenText(p.at, Date.now(), t) })}</h3>
      <ul>{p.lines.map((line) => <li dir="auto">{line}</li>)}</ul>
      <Button small onClick={s.dismissProof} data-testid="memory-proof-dismiss">{t.dismiss}</Button>
    </section>
  );
}

function Pills({ s }) {
  const kind = s.kindFilter.value;
  const allPressed = !kind && !s.broughtFrom.value && !s.privateOnly.value;
  const pill = (label, pressed, onClick, testid, icon) => (
    <button type="button" class="memory-pill" aria-pressed={pressed ? "true" : "false"} data-testid={testid} id={testid} onClick={onClick}>
      {icon ? <Icon node={icon} size={14} /> : null}{label}
    </button>
  );
  return (
    <div class="memory-pills" role="group" aria-label={t.showLabel}>
      {pill(t.all, allPressed, s.showAll, "memory-pill-all")}
      {[["assertion", t.facts], ["preference", t.preferences], ["sourced_fact", t.sourcedFacts]].map(([k, label]) =>
        pill(label, kind === k, () => s.setKindFilter(kind === k ? null : k), `memory-pill-${k}`))}
      {pill(t.private, s.privateOnly.value, () => s.setPrivateFilter(!s.privateOnly.peek()), "memory-pill-private", Lock)}
      {s.sources.value.map((src) => pill(fill(t.fromPill, { label: sourceLabel(src) }), s.broughtFrom.value === src.app,
        () => s.setBroughtFrom(s.broughtFrom.peek() === src.app ? null : src.app), `memory-pill-from-${src.app}`))}
    </div>
  );
}

function Filters({ s }) {
  const c = s.filterCounts.value;
  const badge = filterBadge({ kindFilter: s.kindFilter.value, sourceFilter: s.sourceFilter.value, dateRange: s.dateRange.value,
    privateOnly: s.privateOnly.value, broughtFrom: s.broughtFrom.value });
  const chip = (label, count, pressed, onClick, testid) => (
    <button type="button" class="memory-chip" aria-pressed={pressed ? "true" : "false"} data-testid={testid}
      aria-label={count === undefined || count === null ? label : `${label}, ${count}`} onClick={onClick}>
      {label}{count === undefined || count === null ? null : <span class="memory-chip-count" aria-hidden="true">{count}</span>}
    </button>
  );
  const kinds = c?.kinds;
  const sources = c?.sources;
  const clear = () => {
    s.clearFilters();
    focusId("memory-pill-all");
  };
  return (
    <details class="memory-filters" open={s.filtersOpen.value} data-testid="memory-filters"
      onToggle={(e) => { s.filtersOpen.value = e.currentTarget.open; }}>
      <summary data-testid="memory-filters-summary">{t.filters}{badge > 0 ? <span class="memory-badge">{badge}</span> : null}</summary>
      <div role="group" aria-label={t.kindRow} class="memory-chip-row"><span class="memory-chip-label">{t.kindRow}</span>
        {chip(t.allKinds, kinds ? (kinds.preference ?? 0) + (kinds.assertion ?? 0) + (kinds.sourcedFact ?? 0) : null, !s.kindFilter.value, () => s.setKindFilter(null), "memory-kind-all")}
        {[["assertion", "assertion"], ["preference", "preference"], ["sourced_fact", "sourcedFact"]].map(([k, key]) =>
          chip(t.kinds[k], kinds ? kinds[key] ?? 0 : null, s.kindFilter.value === k, () => s.setKindFilter(k), `memory-kind-${k}`))}
      </div>
      <div role="group" aria-label={t.dateRow} class="memory-chip-row"><span class="memory-chip-label">{t.dateRow}</span>
        {["any", "week", "month", "year"].map((d) => chip(t.dates[d], null, s.dateRange.value === d, () => s.setDateRange(d), `memory-date-${d}`))}
      </div>
      <div role="group" aria-label={t.sourceRow} class="memory-chip-row"><span class="memory-chip-label">{t.sourceRow}</span>
        {chip(t.allSources, sources ? (sources.chat ?? 0) + (sources.note ?? 0) + (sources.document ?? 0) : null, !s.sourceFilter.value, () => s.setSourceFilter(null), "memory-source-all")}
        {["chat", "note", "document"].map((k) => chip(t.sourceNames[k], sources ? sources[k] ?? 0 : null, s.sourceFilter.value === k, () => s.setSourceFilter(k), `memory-source-${k}`))}
      </div>
      {s.anyFilter.value ? (
        <div class="memory-filter-foot">
          <span data-testid="memory-matching">{counted(t.matchesOne, t.matchesMany, c?.matching ?? 0)}</span>
          <Button small onClick={clear} data-testid="memory-clear-filters">{t.clearFilters}</Button>
        </div>
      ) : null}
    </details>
  );
}

function BulkBar({ s }) {
  const items = s.items.value;
  const ids = s.selectedIds.value;
  const n = ids.length;
  const all = items.length > 0 && items.every((r) => ids.includes(r.memoryId));
  const asking = useRef(false);
  const confirm = s.bulkConfirm.value;
  return (
    <div class="memory-bulk" data-testid="memory-bulk">
      <Button small onClick={s.toggleSelectAllVisible} data-testid="memory-select-all">{all ? t.clearAll : t.selectAll}</Button>
      <span>{fill(t.selectedCount, { n })}</span>
      {confirm ? (
        <>
          <Button kind="danger" small disabled={s.bulkForgetting.value} data-testid="memory-bulk-yes"
            onClick={async () => { await s.forgetSelectedMemories(); s.bulkConfirm.value = false; }}>{t.yesForgetThem}</Button>
          <Button small disabled={s.bulkForgetting.value} onClick={() => { s.bulkConfirm.value = false; }}>{t.cancel}</Button>
        </>
      ) : (
        <Button kind="danger" small disabled={n === 0 || s.bulkForgetting.value} data-testid="memory-bulk-delete"
          onClick={() => { asking.current = true; s.bulkConfirm.value = true; }}>{fill(t.deleteSelected, { n })}</Button>
      )}
    </div>
  );
}

function SourceForget({ s, appName }) {
  const f = s.sourceForgetter.value;
  const from = s.broughtFrom.value;
  if (!from) return null;
  if (f.state === "closed") {
    return <Button kind="danger" data-testid="memory-forget-source" onClick={() => s.startForgetSource(from, appName)}>{fill(t.forgetEverything, { app: appName })}</Button>;
  }
  if (f.state === "loading") return <p role="status" class="muted">{t.checkingRemove}</p>;
  const working = f.state === "working";
  return (
    <div role="alertdialog" aria-labelledby="memory-source-title" class="memory-confirm" data-testid="memory-source-dialog">
      <h3 id="memory-source-title">{fill(t.forgetSourceTitle, { app: f.label })}</h3>
      <p>{fill(counted(t.sourceWillOne, t.sourceWillMany, f.count), { app: f.label })}</p>
      <p>{t.cannotBringBack}</p>
      {f.error === "forget_failed" ? <p role="alert" class="banner banner-error">{t.forgetFailedHeld}</p> : null}
      <div class="memory-confirm-actions">
        <Button kind="danger" disabled={working} data-testid="memory-source-yes" onClick={s.forgetSource}>{working ? t.forgetting : t.yesForgetThem}</Button>
        <Button autofocus disabled={working} data-testid="memory-source-keep" onClick={s.cancelForgetSource}>{t.keepThem}</Button>
      </div>
    </div>
  );
}

function RowMenu({ s, r }) {
  const first = useRef(null);
  useEffect(() => { first.current?.focus(); }, []);
  const choose = (fn) => (e) => {
    e.stopPropagation();
    s.openRowMenuId.value = null;
    fn();
  };
  const keys = menuKeys(() => { s.openRowMenuId.value = null; }, () => document.getElementById(`memory-menu-btn-${r.memoryId}`)?.focus());
  return (
    <div role="menu" class="memory-row-menu" aria-label={t.rowActions} data-testid="memory-row-menu" onKeyDown={keys} onClick={(e) => e.stopPropagation()}>
      <button type="button" role="menuitem" ref={first} data-testid="memory-menu-edit" onClick={choose(() => s.openMemory(r.memoryId, "correct"))}>{t.edit}</button>
      <button type="button" role="menuitem" data-testid="memory-menu-private" onClick={choose(() => s.toggleMemoryPrivateById(r.memoryId, !r.useInAnswers))}>
        {r.useInAnswers ? t.markPrivate : t.makeNormal}
      </button>
      <button type="button" role="menuitem" class="danger" data-testid="memory-menu-remove" onClick={choose(() => s.openMemory(r.memoryId, "forget"))}>{t.remove}</button>
    </div>
  );
}

// A row redraws for its own memory and the signals it reads, not for every
// change of the list around it: the signals library already skips a
// signal-reading component whose props are the same objects. (Not preact's
// memo: its compatibility layer, once imported, turns every input's onChange
// into onInput across the whole page.)
function Row({ s, r, now }) {
  const select = s.selectMode.value;
  const selected = s.selectedIds.value.includes(r.memoryId);
  const d = s.detail.value;
  const current = d.state !== "closed" && d.memoryId === r.memoryId;
  const time = rowTime(r.createdAt, now, t);
  const press = () => (select ? s.toggleSelectedMemory(r.memoryId) : s.openMemory(r.memoryId));
  return (
    <li class="memory-row" data-testid={`memory-row-${r.memoryId}`} aria-current={current ? "true" : undefined}>
      {select ? (
        <button type="button" class="memory-check" role="checkbox" aria-checked={selected ? "true" : "false"} aria-label={t.selectMemory}
          data-testid={`memory-select-${r.memoryId}`} onClick={press}>{selected ? "✓" : ""}</button>
      ) : null}
      <button type="button" class="memory-row-main" data-testid={`memory-open-${r.memoryId}`} onClick={press}>
        <span class="memory-row-text" dir="auto"><OwnText text={shownText(r.text)} /></span>
        <span class="memory-row-meta">
          <span class="memory-kind-chip">{t.kindChip[r.kind] ?? r.kind}</span>
          {r.useInAnswers === false ? <span class="memory-private-chip" title={t.privateTip}><Icon node={Lock} size={12} />{t.private}</span> : null}
          <span class="muted" title={sourceText(r.source, t)} dir="auto">{sourceText(r.source, t)}</span>
          <span class="muted" title={time.title}>{time.text}</span>
        </span>
      </button>
      {select ? null : (
        <span class="memory-row-menu-anchor">
          <button type="button" class="icon-btn" id={`memory-menu-btn-${r.memoryId}`} aria-label={t.rowActions} aria-haspopup="menu"
            aria-expanded={s.openRowMenuId.value === r.memoryId ? "true" : "false"} data-testid={`memory-menu-${r.memoryId}`}
            onClick={(e) => { e.stopPropagation(); s.openRowMenuId.value = s.openRowMenuId.peek() === r.memoryId ? null : r.memoryId; }}>
            <Icon node={EllipsisVertical} />
          </button>
          {s.openRowMenuId.value === r.memoryId ? <RowMenu s={s} r={r} /> : null}
        </span>
      )}
    </li>
  );
}

function ListBody({ s }) {
  const items = s.items.value;
  const q = s.query.value.trim();
  const total = s.overview.value?.memories ?? 0;
  const held = counted(`{n} ${t.memoryOne}`, `{n} ${t.memoryMany}`, total);
  if (!s.listLoaded.value) {
    return <ul class="memory-list" aria-busy="true" data-testid="memory-skeleton">{[0, 1, 2, 3].map(() => <li class="memory-skeleton" />)}</ul>;
  }
  if (s.isEmpty.value) {
    return (
      <div class="memory-empty" data-testid="memory-empty">
        <EmptyState heading="h2" title={t.noMemoriesTitle} body={t.noMemoriesBody}
          primary={{ label: t.rememberSomething, onClick: () => s.openRemember(), testid: "memory-empty-remember" }} />
        <EmptyLinks />
      </div>
    );
  }
  if (!items.length && !s.homeError.value) {
    if (s.anyFilter.value) {
      return (
        <EmptyState testid="memory-no-filter-match" title={q ? fill(t.noFilterMatchQuery, { query: q, total: held }) : t.noFilterMatch}
          primary={{ label: t.clearFilters, onClick: () => { s.clearFilters(); focusId("memory-pill-all"); } }} />
      );
    }
    if (s.privateOnly.value && !q && !s.broughtFrom.value) {
      return (
        <EmptyState testid="memory-no-private" title={t.noPrivateTitle} body={t.noPrivateBody}
          primary={{ label: t.showAllMemories, onClick: () => { s.setPrivateFilter(false); focusId("memory-pill-all"); } }}
          secondary={{ label: t.rememberSomething, onClick: () => s.openRemember() }} />
      );
    }
    if (s.broughtFrom.value && !q) {
      const src = s.sources.value.find((x) => x.app === s.broughtFrom.value);
      return <p class="muted" data-testid="memory-nothing-brought">{fill(t.nothingBrought, { app: src ? sourceLabel(src) : t.thisApp, n: held })}</p>;
    }
    const clearSearch = () => {
      s.setQuery("");
      focusId("memory-search");
    };
    return (
      <EmptyState testid="memory-no-match" title={q ? fill(t.noMatchQuery, { query: q }) : t.noMatches}
        body={q && total > 0 ? fill(t.noMatchBodyHeld, { n: held }) : t.noMatchBody}
        primary={q ? { label: t.clearSearch, onClick: clearSearch, testid: "memory-clear-search" } : { label: t.rememberSomething, onClick: () => s.openRemember() }}
        secondary={q ? { label: t.rememberSomething, onClick: () => s.openRemember() } : null} />
    );
  }
  // Whole minutes, so a redraw within one leaves the rows as they are.
  const now = Math.floor(Date.now() / 60_000) * 60_000;
  return (
    <>
      <ul class="memory-list" aria-busy={s.listBusy.value ? "true" : "false"} data-testid="memory-list" data-loads={s.listLoads.value}>
        {items.map((r) => <Row key={r.memoryId} s={s} r={r} now={now} />)}
      </ul>
      {s.hasMore.value ? (
        <Button disabled={s.loadingMore.value} data-testid="memory-show-more" onClick={s.loadMore}>{s.loadingMore.value ? t.loading : t.showMore}</Button>
      ) : null}
    </>
  );
}

function Overview({ s }) {
  const empty = s.isEmpty.value;
  const src = s.sources.value.find((x) => x.app === s.broughtFrom.value);
  const appName = src ? sourceLabel(src) : t.thisApp;
  return (
    <div class="memory-overview">
      <div class="memory-search-row">
        <input id="memory-search" class="control" type="search" aria-label={t.searchLabel} placeholder={t.searchLabel} data-testid="memory-search"
          value={s.query.value} onInput={(e) => s.setQuery(e.currentTarget.value)} />
        {empty ? null : (
          <Button small aria-pressed={s.selectMode.value ? "true" : "false"} data-testid="memory-select-toggle" onClick={s.toggleSelectMode}>
            {s.selectMode.value ? t.done : t.select}
          </Button>
        )}
        <button type="button" class="icon-btn" aria-label={t.history} data-testid="memory-history-btn" onClick={() => s.openHeaderPage("ledger")}>
          <Icon node={HistoryIcon} />
        </button>
      </div>
      {empty ? null : <Button kind="quiet" data-testid="memory-add" onClick={() => s.openRemember()}>{t.addMemory}</Button>}
      <ProofNote s={s} />
      <ReviewSection s={s} />
      {empty ? <p class="muted" data-testid="memory-count">{countLine(s.overview.value, t)}</p> : (
        <>
          <Pills s={s} />
          <Filters s={s} />
          <p class="muted" data-testid="memory-count">{countLine(s.overview.value, t)}</p>
        </>
      )}
      {s.selectMode.value ? <BulkBar s={s} /> : null}
      {empty ? null : <h2 class="memory-section-title" data-testid="memory-section-title">{sectionTitle({
        query: s.query.value, kindFilter: s.kindFilter.value, sourceFilter: s.sourceFilter.value, dateRange: s.dateRange.value,
        privateOnly: s.privateOnly.value, broughtFrom: s.broughtFrom.value }, s.sources.value, t)}</h2>}
      <SourceForget s={s} appName={appName} />
      <ListBody s={s} />
    </div>
  );
}

function isTextField(el) {
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable);
}

export function MemoryScreen() {
  const s = memoryStore();
  // The commands go out as the screen starts to render, once per mount, not
  // from an effect: building the tree and waiting for the first paint come
  // to tens of milliseconds when leaving a busy screen, and the app can
  // answer meanwhile. All the load sets at once is the list's busy mark,
  // which only the list below reads.
  const loading = useRef(false);
  if (!loading.current) {
    loading.current = true;
    s.loadHome();
  }
  useEffect(() => {
    const keys = (e) => {
      if (e.key === "Escape") {
        if (overlay.peek() !== "none" || s.sheet.peek().state !== "closed") return;
        if (s.openRowMenuId.peek()) s.openRowMenuId.value = null;
        else if (["confirm", "loading"].includes(s.sourceForgetter.peek().state)) s.cancelForgetSource();
        else if (s.detail.peek().state !== "closed") s.closeDetail();
        else return;
        e.preventDefault();
      } else if (e.key === "/" && !e.metaKey && !e.ctrlKey && !e.altKey && !isTextField(document.activeElement) && s.memoryTab.peek() === "overview"
        && interviewStore().state.peek().status === "closed" && bringStore().sheet.peek().state === "closed") {
        e.preventDefault();
        document.getElementById("memory-search")?.focus();
      }
    };
    const press = (e) => {
      if (s.openRowMenuId.peek() && !e.target.closest?.(".memory-row-menu-anchor")) s.openRowMenuId.value = null;
    };
    document.addEventListener("keydown", keys);
    document.addEventListener("pointerdown", press);
    return () => {
      document.removeEventListener("keydown", keys);
      document.removeEventListener("pointerdown", press);
      s.openRowMenuId.value = null;
    };
  }, []);
  const tab = s.memoryTab.value;
  const history = tab === "ledger";
  return (
    <section class="screen memory-screen" data-testid="view-memory" data-empty={s.isEmpty.value && !s.review.value.length ? "true" : undefined}>
      <header class="memory-head">
        <h1>{t.title}</h1>
        <Button kind="primary" class="memory-remember-pill" data-testid="memory-remember" onClick={() => s.openRemember()}>{t.remember}</Button>
        <MoreMenu s={s} />
      </header>
      {history ? null : (
        <SegmentedControl id="memory-segments" label={t.segmentsLabel} value={tab} testidPrefix="memory-tab-"
          options={SEGMENTS.map((v) => ({ value: v, label: v === "people" ? peopleText.tab : t.segments[v] }))} onChange={s.selectTab} />
      )}
      {s.isEmpty.value && tab === "overview" ? null : <ModelBanner s={s} />}
      {s.homeError.value ? <p class="banner banner-error" role="alert" data-testid="memory-error" dir="auto">{s.homeError.value}</p> : null}
      {tab === "overview" ? <PausedBanner /> : null}
      {history ? (
        <div class="memory-history-head">
          <Button kind="quiet" data-testid="memory-history-back" onClick={() => s.openHeaderPage("ledger")}>{backArrow()} {t.back}</Button>
          <button type="button" class="icon-btn" aria-pressed="true" aria-label={t.history} onClick={() => s.openHeaderPage("ledger")}><Icon node={HistoryIcon} /></button>
        </div>
      ) : null}
      {tab === "commitments" ? <RemindersTab /> : tab === "people" ? <PeopleTab /> : tab === "documents" ? <DocumentsTab /> : history ? <HistoryPage s={s} /> : <Overview s={s} />}
      {s.isEmpty.value && tab === "overview" ? <ModelBanner s={s} /> : null}
      <RememberSheet s={s} />
      <BringSheet s={bringStore()} />
      <InterviewSheet s={interviewStore()} />
    </section>
  );
}
