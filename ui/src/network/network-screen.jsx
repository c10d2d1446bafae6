// The network screen: every connection the app made or refused, grouped by
// host, with the consent mode, the permissions given, the switches and the
// exports. Hosts, notes and search words are shown as text, never as markup.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { networkText as t } from "../strings/tables/network.js";
import { navText } from "../strings/tables/nav.js";
import { fill, currentLanguage } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button, Select, SegmentedControl, Switch } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { layout } from "../state/layout.js";
import { call } from "../ipc/client.js";
import { networkStore } from "./stores.js";
import {
  formatBytes, bytesPair, summaryLine, groupByHost, groupLine, purposeLabel, categoryText, modelRef, nameFromRef, receiptEntryWords, receiptTitle,
  receiptCounts,
} from "./format.js";
import "./network.css";
import { intlLocale, ltrIsolate } from "../strings/formats.js";
import { focusWhenFree } from "../components/focus.js";

const MODES = ["always_ask", "ask_once", "never_ask"];
const PURPOSES = ["model_download", "update_check", "internet_search", "cloud_provider", "support_ticket", "local_api", "device_link",
  "mcp_server", "openapi_call", "code_call", "webhook", "web_search", "page_fetch", "connections", "schedules", "crash_report"];
const OUTCOMES = ["allowed", "denied", "asked_and_confirmed", "not_connected"];
const MARKS = { allowed: "✓", denied: "✕", asked_and_confirmed: "●", not_connected: "○" };

// Making a date format is slow next to using one: one per language and form.
const formats = new Map();
function format(kind) {
  const key = `${currentLanguage()}|${kind}`;
  if (!formats.has(key)) {
    formats.set(key, new Intl.DateTimeFormat(intlLocale(), kind === "short"
      ? { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit", hour12: false }
      : { day: "numeric", month: "long", year: "numeric" }));
  }
  return formats.get(key);
}

function shortTime(ms) {
  const d = new Date(Number(ms));
  return Number.isNaN(d.getTime()) ? "" : format("short").format(d);
}

function longDate(ms) {
  const d = new Date(Number(ms));
  return Number.isNaN(d.getTime()) ? "" : format("long").format(d);
}

// Word-break points after each dot, so a long host wraps where it reads.
function hostText(host) {
  const parts = String(host ?? "").split(".");
  return parts.flatMap((part, i) => (i < parts.length - 1 ? [`${part}.`, <wbr />] : [part]));
}

function entryDescription(e, device) {
  const label = purposeLabel(e, t);
  if (e.purpose === "model_download") {
    const ref = modelRef(e.detail);
    return `${label} · ${ref ? nameFromRef(ref, t.aModel) : categoryText(e, t, device)}`;
  }
  if (e.confirmedText) return `${label} · “${e.confirmedText}”`;
  return `${label} · ${categoryText(e, t, device)}`;
}

// A row's words, made once per entry and language: the store keeps its
// entries between opens, and each open of the screen draws the same rows.
const rowWords = new WeakMap();
function wordsOf(e) {
  const lang = currentLanguage();
  const device = thisMachine();
  const kept = rowWords.get(e);
  if (kept && kept.lang === lang && kept.device === device) return kept;
  const outcome = t.outcomes[e.outcome] ?? e.outcome;
  const time = shortTime(e.atMs);
  const words = {
    lang, device, time,
    name: [time, e.host, purposeLabel(e, t), categoryText(e, t, device), outcome].join(", "),
    desc: entryDescription(e, device),
    bytes: bytesPair(e.bytesOut, e.bytesIn),
    outcome: `${MARKS[e.outcome] ?? ""} ${outcome}`,
  };
  rowWords.set(e, words);
  return words;
}

// Each piece of a row's text is one text node: a list opens with many rows.
function EntryRow({ e, s }) {
  const w = wordsOf(e);
  return (
    <li>
      <button type="button" id={`net-row-${e.id}`} class="net-row" aria-label={w.name} aria-pressed={s.selected.value === e.id ? "true" : "false"}
        data-testid="net-row" onClick={() => { s.selected.value = e.id; }}>
        <span class="net-time">{w.time}</span> · <span class="net-desc">{w.desc}</span>
        <span class="sr-only"> {hostText(e.host)}</span>
        <span class="net-bytes">{w.bytes}</span>
        <span class={`net-outcome net-${e.outcome}`}>{w.outcome}</span>
      </button>
    </li>
  );
}

function GroupItem({ item, s }) {
  const [open, setOpen] = useState(false);
  const line = groupLine(item, t, shortTime(item.entries[0].atMs));
  const n = item.entries.length;
  return (
    <li class="net-group" data-testid={`net-${item.kind}-group`}>
      <button type="button" class="net-group-head" aria-expanded={open ? "true" : "false"}
        aria-label={`${line}. ${open ? t.hideRequests : t.showRequests}`} onClick={() => setOpen(!open)}>
        <span>{line}</span> <span class="net-count" data-testid="net-group-count">{fill(n === 1 ? t.requestOne : t.requestMany, { n })}</span>
      </button>
      {open ? <ul class="net-rows">{item.entries.map((e) => <EntryRow e={e} s={s} />)}</ul> : null}
    </li>
  );
}

function HostGroup({ group, index, s }) {
  const [open, setOpen] = useState(index < 3);
  return (
    <section class="net-host" data-testid="net-host" data-host={group.host}>
      <button type="button" class="net-host-head" aria-expanded={open ? "true" : "false"} onClick={() => setOpen(!open)}>
        <strong>{hostText(group.host)}</strong>
        <span class="muted">{` ${group.purposes} · ${fill(group.count === 1 ? t.requestOne : t.requestMany, { n: group.count })} · ${bytesPair(group.bytesOut, group.bytesIn)}`}</span>
      </button>
      {open ? <ul class="net-rows">{group.items.map((item) => (item.kind === "row" ? <EntryRow e={item.entry} s={s} /> : <GroupItem item={item} s={s} />))}</ul> : null}
    </section>
  );
}

function Detail({ s }) {
  const id = s.selected.value;
  const e = s.entries.value.find((x) => x.id === id);
  const close = useRef(null);
  // What had the focus as the entry is first drawn, in the turn of the press
  // that chose it: by the time the effect runs the person may be elsewhere.
  const chosen = useRef({ id: null, from: null });
  if (chosen.current.id !== id) chosen.current = { id, from: document.activeElement };
  useEffect(() => {
    if (e) focusWhenFree(() => close.current, { from: chosen.current.from });
  }, [id]);
  if (!e) return null;
  const device = thisMachine();
  const shut = () => {
    s.selected.value = null;
    focusWhenFree(() => document.getElementById(`net-row-${e.id}`));
  };
  const hops = Number(e.redirectHops) || 0;
  const note = !e.detail ? t.none : e.detail === "no-ask mode" ? t.noAskNote : e.detail;
  const rows = [
    [t.time, shortTime(e.atMs)],
    [t.where, e.host],
    hops > 0 ? [t.redirects, hops === 1 ? t.redirectedOne : fill(t.redirectedMany, { n: hops })] : null,
    [t.why, purposeLabel(e, t)],
    [t.whatLeft, categoryText(e, t, device)],
    [t.sent, formatBytes(e.bytesOut)],
    [t.received, formatBytes(e.bytesIn)],
    [t.result, t.outcomes[e.outcome] ?? e.outcome],
    [t.note, note],
    [t.session, e.sessionId ?? ""],
    e.category === "query_text" ? [t.searchText, e.confirmedText || t.notKept] : null,
  ].filter(Boolean);
  return (
    <aside class="net-detail" role="region" aria-label={t.detail} data-testid="net-detail"
      onKeyDown={(ev) => { if (ev.key === "Escape") { ev.preventDefault(); shut(); } }}>
      <button type="button" ref={close} class="btn btn-secondary btn-small" onClick={shut}>
        {layout.value.width === "phone" ? t.backToList : t.closeDetail}
      </button>
      <dl>{rows.map(([k, v]) => <><dt>{k}</dt><dd>{v}</dd></>)}</dl>
      {e.category === "file_request" ? <p class="muted">{t.fileRequestNote}</p> : null}
    </aside>
  );
}

function History({ s }) {
  const prefs = s.prefs.value;
  const blocking = !!prefs?.blockAll;
  const f = s.filter.value;
  const entries = s.entries.value;
  const lang = currentLanguage();
  const groups = useMemo(() => groupByHost(entries, t), [entries, lang]);
  // The host groups are drawn again only when the rows change.
  const groupsView = useMemo(() => (
    <div class="net-groups" data-testid="net-groups">{groups.map((g, i) => <HostGroup key={g.host} group={g} index={i} s={s} />)}</div>
  ), [groups]);
  const filtered = !!(f.purpose || f.outcome);
  const device = thisMachine();
  const [menu, setMenu] = useState(false);
  const [showFilters, setShowFilters] = useState(false);
  const phone = layout.value.width === "phone";
  const menuButton = useRef(null);
  const state = s.listState.value;
  let heading = fill(groups.length === 1 ? t.groupedOne : t.groupedMany, { count: groups.length });
  if (blocking && entries.length === 0) heading = t.localOnly;
  const allLocal = entries.length > 0 && entries.every((e) => e.purpose === "local_api");
  const anyLocal = entries.some((e) => e.purpose === "local_api");
  return (
    <section class="net-history" data-testid="net-history" aria-labelledby="net-history-title" data-loads={s.listLoads.value}
      onKeyDown={(ev) => { if (ev.key === "Escape" && s.selected.peek()) { ev.preventDefault(); s.selected.value = null; } }}>
      <header class="net-history-head">
        <h2 id="net-history-title">{heading}</h2>
        {entries.length ? <p class="muted">{t.tapDomain}</p> : null}
        <div class="net-menu">
          <button type="button" ref={menuButton} class="icon-btn" aria-label={t.historyActions} aria-haspopup="menu" aria-expanded={menu ? "true" : "false"}
            data-testid="net-history-menu" onClick={() => setMenu(!menu)}>…</button>
          {menu ? (
            <div role="menu" class="net-menu-list" onKeyDown={(ev) => { if (ev.key === "Escape") { ev.preventDefault(); setMenu(false); menuButton.current?.focus(); } }}>
              {entries.length ? <button type="button" role="menuitem" disabled={s.exporting.value} data-testid="net-save-csv"
                onClick={() => { setMenu(false); s.exportCsv(); }}>{t.saveCsv}</button> : null}
              <button type="button" role="menuitem" data-testid="net-clear-history" onClick={() => { setMenu(false); s.clearOpen.value = true; }}>{t.clearHistory}</button>
            </div>
          ) : null}
        </div>
      </header>
      {s.clearedAt.value ? <p class="muted">{fill(t.historyCleared, { time: shortTime(s.clearedAt.value) })}</p> : null}
      {phone ? (
        <Button small aria-expanded={showFilters ? "true" : "false"} aria-controls="net-filters" data-testid="net-filter-toggle"
          onClick={() => setShowFilters(!showFilters)}>{t.filter}</Button>
      ) : null}
      <div class="net-filters" id="net-filters" hidden={phone && !showFilters}>
        <SegmentedControl id="net-range" label={t.period} value={f.range} testidPrefix="net-range-"
          options={["session", "week", "all"].map((r) => ({ value: r, label: t.ranges[r] }))} onChange={(range) => s.setFilter({ range })} />
        <span class="net-filter" data-testid="net-purpose-filter"><span aria-hidden="true">{t.reason}</span>
          <Select id="net-purpose" label={t.reason} value={f.purpose ?? ""} testId="net-purpose"
            options={[{ value: "", label: t.any }, ...PURPOSES.map((p) => ({ value: p, label: t.purposes[p] }))]}
            onChange={(v) => s.setFilter({ purpose: v || null })} /></span>
        <span class="net-filter" data-testid="net-outcome-filter"><span aria-hidden="true">{t.result}</span>
          <Select id="net-outcome" label={t.result} value={f.outcome ?? ""} testId="net-outcome"
            options={[{ value: "", label: t.any }, ...OUTCOMES.map((o) => ({ value: o, label: t.outcomes[o] }))]}
            onChange={(v) => s.setFilter({ outcome: v || null })} /></span>
      </div>
      {state === "failed" ? (
        <p role="alert">{t.readFailed} <Button small onClick={() => s.loadList()}>{t.retry}</Button></p>
      ) : state === "loading" && entries.length === 0 ? (
        <div aria-busy="true" aria-label={t.reading} data-testid="net-loading">
          {s.slow.value ? [0, 1, 2].map(() => <div class="skeleton-row" />) : null}
        </div>
      ) : entries.length === 0 ? (
        <div class="net-empty" data-testid="net-empty">
          {blocking && !filtered ? <h3>{t.allBlockedTitle}</h3> : null}
          <p>{filtered ? t.noMatch : f.range === "session" && !s.clearedAt.value ? t.nothingSession : t.nothingPeriod}</p>
          {blocking && !filtered ? <p class="muted">{t.offlineHint}</p> : null}
          {!filtered ? <Button small onClick={() => {
            const el = document.getElementById("net-check");
            if (el) { el.open = true; el.scrollIntoView?.({ block: "nearest" }); }
          }}>{t.verifyIndependently}</Button> : null}
        </div>
      ) : (
        <>
          <p class="muted" data-testid="net-shown">{fill(entries.length === 1 ? t.shownOne : t.shownMany, { n: entries.length })}</p>
          <p class="muted">{t.recordHolds} {t.searchWordsKept}</p>
          {allLocal && f.range === "session" && !filtered ? <p class="muted">{t.nothingSession}</p> : null}
          {anyLocal ? <p class="muted">{fill(t.localApiNote, { thisDevice: device })}</p> : null}
          {groupsView}
          {s.more.value ? <Button small onClick={s.loadMore} data-testid="net-show-more">{t.showMore}</Button> : null}
        </>
      )}
      {s.cloudWarning.value?.kind === "csv" ? <CloudWarning s={s} /> : null}
      {s.exportKind.value === "csv" ? <ExportStatus s={s} /> : null}
    </section>
  );
}

function CloudWarning({ s }) {
  return (
    <div role="alert" class="net-cloud-warning" data-testid="net-cloud-warning">
      <p>{t.cloudWarning}</p>
      <Button small onClick={() => s.answerCloudWarning(false)}>{t.cancel}</Button>
      <Button small kind="primary" onClick={() => s.answerCloudWarning(true)}>{t.saveAnyway}</Button>
    </div>
  );
}

function ExportStatus({ s }) {
  const saved = s.exportSaved.value;
  const failed = s.exportFailed.value;
  if (!saved && !failed) return null;
  return <p role="status" data-testid="net-export-status">{failed ?? fill(saved.text, { path: ltrIsolate(saved.path) })}</p>;
}

function KeyStatus({ s, name }) {
  const error = s.saveError.value;
  if (error?.key === name) return <span role="alert" class="error-line">{error.message}</span>;
  if (s.savedKey.value === name) return <span role="status" class="muted">{t.saved}</span>;
  return null;
}

function effectLine(prefs) {
  const mode = prefs?.perPurpose?.internet_search ?? prefs?.consentMode ?? "ask_once";
  return mode === "always_ask" ? t.effectAlways : mode === "never_ask" ? t.effectNever : t.effectOnce;
}

export function ModeSheets({ s }) {
  if (s.neverSheet.value) {
    return (
      <Modal alert labelledBy="never-title" testId="net-never-sheet" onClose={() => { s.neverSheet.value = false; }}>
        <h2 id="never-title">{t.neverSheetTitle}</h2>
        <p>{t.neverSheetBody}</p>
        <div class="modal-actions">
          <Button autofocus onClick={() => { s.neverSheet.value = false; }}>{t.keepAsking}</Button>
          <Button kind="primary" onClick={s.confirmNeverAsk} data-testid="net-never-confirm">{t.modes.never_ask}</Button>
        </div>
      </Modal>
    );
  }
  if (s.blockSheet.value) {
    return (
      <Modal alert labelledBy="block-title" testId="net-block-sheet" onClose={() => { s.blockSheet.value = false; }}>
        <h2 id="block-title">{t.blockSheetTitle}</h2>
        <p>{t.blockSheetBody}</p>
        <div class="modal-actions">
          <Button autofocus onClick={() => { s.blockSheet.value = false; }}>{t.cancel}</Button>
          <Button kind="danger" onClick={s.confirmBlockAll} data-testid="net-block-confirm">{t.blockAll}</Button>
        </div>
      </Modal>
    );
  }
  return null;
}

function Overrides({ s }) {
  const prefs = s.prefs.value;
  const disabled = !!s.saving.value || s.prefsState.value !== "ready";
  return (
    <div class="net-overrides">
      {["internet_search", "cloud_provider"].map((purpose) => (
        <div class="net-override">
          <span>{t.purposes[purpose]}{purpose === "cloud_provider" ? ` (${t.chatNeedsYes})` : ""}</span>
          <span class="muted">{purpose === "internet_search" ? t.searchHint : t.serverHint}</span>
          <Select id={`net-override-${purpose}`} label={t.purposes[purpose]} value={prefs?.perPurpose?.[purpose] ?? ""} disabled={disabled}
            options={[{ value: "", label: t.sameAsAbove }, ...MODES.map((m) => ({ value: m, label: t.modes[m], disabled: purpose === "cloud_provider" && m === "never_ask" }))]}
            onChange={(v) => s.setOverride(purpose, v || null)} />
          <KeyStatus s={s} name={`override:${purpose}`} />
        </div>
      ))}
    </div>
  );
}

function Permissions({ s }) {
  const grants = s.grants.value;
  return (
    <section class="net-permissions" aria-labelledby="net-perm-title">
      <h3 id="net-perm-title">{t.permissions}</h3>
      {s.grantsState.value === "failed" ? <p role="alert">{t.readFailed} <Button small onClick={s.loadGrants}>{t.retry}</Button></p>
        : grants.length === 0 ? <p class="muted">{t.noPermissions}</p> : (
          <ul>
            {grants.map((g) => (
              <li data-testid="net-grant">
                {g.host} · {t.purposes[g.purpose] ?? g.purpose} · {fill(t.given, { time: shortTime(g.grantedMs) })}{" "}
                <Button small disabled={!!s.saving.value} aria-label={fill(t.removeLabel, { host: g.host, purpose: t.purposes[g.purpose] ?? g.purpose })}
                  onClick={() => s.revoke(g)}>{t.remove}</Button>
              </li>
            ))}
          </ul>
        )}
      {s.removed.value ? <p role="status">{fill(t.removed, { host: s.removed.value })}</p> : null}
      {s.saveError.value?.key?.startsWith("grant:") ? <p role="alert" class="error-line">{s.saveError.value.message}</p> : null}
    </section>
  );
}

function ConsentBar({ s }) {
  const prefs = s.prefs.value;
  const blocking = !!prefs?.blockAll;
  const [perFeature, setPerFeature] = useState(false);
  const value = blocking ? "block_all" : prefs?.consentMode ?? "ask_once";
  return (
    <section class="net-consent" aria-label={t.consent}>
      <label for="net-consent-mode">{t.consent}</label>
      <Select id="net-consent-mode" label={t.consent} value={value} testId="net-consent-mode"
        disabled={!!s.saving.value || s.prefsState.value === "loading"}
        options={[...MODES.map((m) => ({ value: m, label: t.modes[m] })), { value: "block_all", label: blocking ? t.blockedAll : t.blockAllChoice }]}
        onChange={(mode) => s.setMode(mode)} />
      <Button small kind="quiet" aria-expanded={perFeature ? "true" : "false"} onClick={() => setPerFeature(!perFeature)}>{t.perFeature}</Button>
      {perFeature ? <><Overrides s={s} /><Permissions s={s} /></> : null}
      {s.prefsState.value === "failed" ? <p role="alert">{t.saveFailed}</p> : null}
      {!blocking ? <p class="muted" data-testid="net-effect">{effectLine(prefs)}</p> : null}
      <KeyStatus s={s} name="mode" />
    </section>
  );
}

function Controls({ s }) {
  const prefs = s.prefs.value;
  const disabled = !!s.saving.value || s.prefsState.value !== "ready";
  return (
    <section class="net-controls" aria-labelledby="net-controls-title">
      <h2 id="net-controls-title">{t.controls}</h2>
      {[["keepSearchText", t.keepSearchText, t.keepSearchTextHint], ["blockAll", t.blockAllSwitch, t.blockAllHint]].map(([key, label, hint]) => (
        <div class="net-switch">
          <span id={`net-${key}-label`}>{label}</span>
          <Switch id={`net-${key}`} label={label} checked={!!prefs?.[key]} disabled={disabled} describedBy={`net-${key}-hint`}
            testId={`net-${key}`} onChange={(v) => s.setSwitch(key, v)} />
          <p id={`net-${key}-hint`} class="muted">{hint}</p>
          <KeyStatus s={s} name={key} />
        </div>
      ))}
    </section>
  );
}

function Verify() {
  const [command, setCommand] = useState(null);
  const [failed, setFailed] = useState(false);
  const toggle = async (event) => {
    if (!event.currentTarget.open || command) return;
    try {
      const pid = await call("current_pid", {});
      setCommand(`lsof -nP -a -i -p ${pid} -V`);
      setFailed(false);
    } catch {
      setFailed(true);
    }
  };
  return (
    <details id="net-check" class="net-check" onToggle={toggle}>
      <summary>{t.verifyIndependently}</summary>
      <p>{t.verifyLead}</p>
      {command ? <code data-testid="net-verify-command">{command}</code> : failed ? <p class="muted">{t.noPid}</p> : null}
    </details>
  );
}

function ClearDialog({ s }) {
  if (!s.clearOpen.value) return null;
  const close = () => {
    s.clearOpen.value = false;
    focusWhenFree(() => document.querySelector("[data-testid=net-history-menu]"));
  };
  return (
    <Modal alert labelledBy="net-clear-title" testId="net-clear-dialog" onClose={close}>
      <h2 id="net-clear-title">{t.clearTitle}</h2>
      <p>{t.clearBody}</p>
      {s.clearError.value ? <p role="alert" class="error-line">{s.clearError.value}</p> : null}
      <div class="modal-actions">
        <Button autofocus onClick={close}>{t.cancel}</Button>
        <Button kind="danger" disabled={s.clearing.value} data-testid="net-clear-confirm"
          onClick={async () => { if (await s.clearHistory()) close(); }}>{t.deleteRecords}</Button>
      </div>
    </Modal>
  );
}

export function NetworkScreen({ embedded = false }) {
  const s = networkStore();
  // Held open while drawn. On its own route the shell has asked already;
  // elsewhere it asks as it begins to draw, so the replies travel meanwhile.
  useState(() => s.start());
  useLayoutEffect(() => () => s.stop(), []);
  const summary = s.summary.value;
  const blocking = !!s.prefs.value?.blockAll;
  return (
    <article class="screen net-screen" data-testid="view-network" data-embedded={embedded ? "true" : undefined}>
      <header class="net-head">
        <h1>{t.title}</h1>
        <p class="muted">{t.scope}</p>
        <section aria-label={t.thisSession} data-testid="net-summary">
          {s.summaryState.value === "failed" ? (
            <p role="alert">{t.readFailed} <Button small onClick={s.loadSummary}>{t.retry}</Button></p>
          ) : (
            <>
              <p role="status" data-testid="net-summary-line">{summary ? summaryLine(summary, t) : ""}</p>
              {s.recordsStart.value && summary?.recordsStartMs ? <p class="muted">{fill(t.recordsStart, { date: longDate(summary.recordsStartMs) })}</p> : null}
              {s.liveFailed.value ? <p class="muted">{t.liveFailed} <Button small onClick={() => { s.loadSummary(); s.loadList(true); }}>{t.refresh}</Button></p> : null}
            </>
          )}
        </section>
        <div class="net-head-actions">
          <Button small disabled={s.entries.value.length === 0} onClick={() => { s.clearOpen.value = true; }} data-testid="net-clear">{t.clear}</Button>
          <Button small disabled={s.exporting.value} onClick={s.exportPdf} data-testid="net-save-pdf">{t.savePdfReceipt}</Button>
        </div>
      </header>
      {s.exportKind.value === "pdf" ? <ExportStatus s={s} /> : null}
      {s.cloudWarning.value?.kind === "pdf" ? <CloudWarning s={s} /> : null}
      {blocking ? <p role="alert" class="net-banner" data-testid="net-blocked-banner">{t.blockedBanner}</p> : null}
      <ConsentBar s={s} />
      <div class="net-body">
        <History s={s} />
        <Detail s={s} />
      </div>
      <Controls s={s} />
      <Verify />
      <ReceiptDisclosure />
      <ClearDialog s={s} />
      <ModeSheets s={s} />
    </article>
  );
}

// The receipt under the screen, drawn only once opened: its destination list
// can run to a row per connection of the day.
function ReceiptDisclosure() {
  const [open, setOpen] = useState(false);
  return (
    <details class="net-receipt" data-testid="net-receipt" onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>{receiptTitle(networkStore().receiptScope.value, null, t)}</summary>
      {open ? <ReceiptSection /> : null}
    </details>
  );
}

// The privacy receipt: what left through the app today or in one chat.
export function ReceiptSection() {
  const s = networkStore();
  const [threads, setThreads] = useState(null);
  useEffect(() => {
    s.loadReceipt();
    call("chat_threads_list", { archived: false }).then((list) => setThreads(Array.isArray(list) ? list : []), () => setThreads(false));
  }, []);
  const r = s.receipt.value;
  const scope = s.receiptScope.value;
  const reload = () => s.loadReceipt();
  const counts = receiptCounts(r, t);
  return (
    <section class="privacy-receipt" data-testid="privacy-receipt" aria-labelledby="receipt-title">
      <h2 id="receipt-title" dir="auto">{receiptTitle(scope, (threads || []).find((th) => th.id === s.receiptChat.value)?.title, t)}</h2>
      <p>{t.receiptLead}</p>
      <p class="muted">{t.receiptBlind}</p>
      {r?.verifyCommand ? <><p>{t.verifyLead}</p><code>{r.verifyCommand}</code></> : null}
      <div role="radiogroup" class="receipt-scopes" aria-label={t.receiptFor}>
        {[["today", t.today], ["chat", t.oneChat]].map(([value, label]) => (
          <label class="receipt-choice receipt-scope"><input type="radio" name="receipt-scope" value={value} checked={scope === value} data-testid={`receipt-scope-${value}`}
            onChange={() => { s.receiptScope.value = value; reload(); }} /> {label}</label>
        ))}
      </div>
      {scope === "chat" ? (
        threads === false ? <p role="alert">{t.readFailed}</p> : (
          <>
            <label for="receipt-chat">{t.chat}</label>
            <select id="receipt-chat" class="control" value={s.receiptChat.value ?? ""}
              onChange={(e) => { s.receiptChat.value = e.currentTarget.value || null; reload(); }}>
              <option value="" />
              {(threads ?? []).map((th) => <option value={th.id}>{th.title}</option>)}
            </select>
            {!s.receiptChat.value ? <p class="muted">{t.chooseChat}</p> : null}
          </>
        )
      ) : null}
      <label class="receipt-choice" data-testid="receipt-include-text"><input type="checkbox" checked={s.includeText.value} onChange={(e) => { s.includeText.value = e.currentTarget.checked; reload(); }} /> {t.includeText}</label>
      <p class="muted">{t.includeTextHint}</p>
      {s.receiptError.value ? <p role="alert">{s.receiptError.value} <Button small onClick={reload}>{t.tryAgain}</Button></p> : null}
      {r ? (
        <div data-testid="receipt-body">
          <p data-testid="receipt-line">{counts.headline}</p>
          {counts.notConnected ? <p data-testid="receipt-not-connected">{counts.notConnected}</p> : null}
          <p>{fill(t.aiMessages, { n: Number(r.aiServiceMessages) || 0 })}</p>
          {Number(r.aiServiceMessages) > 0 ? (
            <>
              <ul>{(r.aiServiceRows ?? []).map((row) => <li>{row.host} · {longDate(row.atMs)} · {t.earlierVersion}</li>)}</ul>
              <p role="alert">{t.shouldNever}</p>
            </>
          ) : null}
          <p>{fill(t.serverMessages, { n: Number(r.serverMessages) || 0, hosts: (r.serverHosts ?? []).length ? r.serverHosts.join(", ") : t.none.toLowerCase() })}</p>
          {Number(r.maskedItems) > 0 ? <p>{fill(Number(r.maskedItems) === 1 ? t.maskedOne : t.maskedMany, { n: r.maskedItems })}</p> : null}
          {r.unmaskedSent ? <p>{t.unmaskedSent}</p> : null}
          {counts.nothingLeft ? <p>{t.nothingLeft}</p> : (
            <ul aria-label={t.destinations} data-testid="receipt-entries">
              {(r.entries ?? []).map((e) => (
                <li>{[e.host, shortTime(e.atMs), ...receiptEntryWords(e, t, thisMachine()), bytesPair(e.bytesOut, e.bytesIn)].join(" · ")}</li>
              ))}
            </ul>
          )}
        </div>
      ) : null}
      <Button kind="primary" small disabled={s.exporting.value || !r || !!s.receiptError.value} onClick={s.exportPdf}>{t.savePdf}</Button>
      <p class="muted">{t.appLockLine}</p>
    </section>
  );
}

// The privacy section's chooser: the three modes as a radio group.
export function ConsentChooser({ compact = false }) {
  const s = networkStore();
  useEffect(() => {
    if (s.prefsState.peek() === "idle") s.loadPrefs();
  }, []);
  const prefs = s.prefs.value;
  const mode = prefs?.consentMode ?? "ask_once";
  const disabled = !!s.saving.value || s.prefsState.value !== "ready";
  const arrows = (event) => {
    const forward = event.key === "ArrowDown" || event.key === "ArrowRight";
    const backward = event.key === "ArrowUp" || event.key === "ArrowLeft";
    if (!forward && !backward) return;
    const all = [...event.currentTarget.querySelectorAll("[role=radio]")];
    const at = all.indexOf(document.activeElement);
    event.preventDefault();
    all[(at + (forward ? 1 : all.length - 1)) % all.length]?.focus();
  };
  return (
    <section class="consent-chooser" data-testid="consent-chooser">
      <h3 id="chooser-title">{t.chooserTitle}</h3>
      <div role="radiogroup" aria-labelledby="chooser-title" onKeyDown={arrows}>
        {MODES.map((m) => (
          <button type="button" role="radio" aria-checked={mode === m ? "true" : "false"} disabled={disabled} tabIndex={mode === m ? 0 : -1}
            onClick={() => s.setMode(m)}>
            <span aria-hidden="true">{mode === m ? "✓" : "○"}</span> {t.modes[m]}
            {m === "ask_once" ? <span class="badge"> {t.recommended}</span> : null}
            {!compact ? <span class="muted"> {t.leads[m]}</span> : null}
          </button>
        ))}
      </div>
      <p class="muted">{effectLine(prefs)}</p>
      <ModeSheets s={s} />
    </section>
  );
}
