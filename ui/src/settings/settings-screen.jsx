// The settings view: the section list with its search, the notices above
// it, and one section (or an embedded view) beside it or on its own page.
import { Component, render } from "preact";
import { signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  Globe, Palette, MessageSquare, Keyboard, Mic, User, Zap, Cpu, Shield, SlidersHorizontal, FileText, Lock, Archive,
  Share2, Server, RefreshCw, Code, Wrench, Plug, CircleHelp, MessageSquareText, Info, Sparkles, Clock, Activity, ChevronRight, X,
} from "lucide";
import { settingsText as t } from "../strings/tables/settings.js";
import { navText } from "../strings/tables/nav.js";
import { Button, Icon } from "../components/controls.jsx";
import { layout } from "../state/layout.js";
import { settingsStore } from "../state/settings.js";
import { call, launchFlags } from "../ipc/client.js";
import { startupReport } from "../shell/startup-report.js";
import { deviceKind } from "../platform/device.js";
import { NetworkScreen } from "../network/network-screen.jsx";
import { SchedulesScreen } from "../schedules/schedules-screen.jsx";
import { AssistantsView } from "../assistants/assistants-view.jsx";
import { shownFor, visibleGroups, rowTarget, inputProfile, SECTION_ICONS } from "./sections.js";
import { search, withoutRepeats, matchingIds, jumpTarget, normalise, shownLabel, SECTION_LABELS } from "./search-index.js";
import { problems, bannerText } from "./startup-reading.js";
import { unreadableNames, settingLabels } from "./unreadable.js";
import { listText } from "../strings/formats.js";
import { SectionPane, readSectionsAhead } from "./section-pane.jsx";
import { showDeveloperRow } from "./developer-section.jsx";
import { showHelpRow } from "./help-section.jsx";
import { backupStore } from "../backup/backup-app.js";
import { downloadStore } from "../models/download-store.js";
import { forDevice } from "../strings/device.js";
import { fill } from "../strings/language.js";
import "./settings.css";

const ICONS = {
  globe: Globe, palette: Palette, chat: MessageSquare, keyboard: Keyboard, mic: Mic, user: User, zap: Zap, cpu: Cpu,
  shield: Shield, sliders: SlidersHorizontal, file: FileText, lock: Lock, archive: Archive, share: Share2, server: Server,
  refresh: RefreshCw, code: Code, wrench: Wrench, plug: Plug, help: CircleHelp, message: MessageSquareText, info: Info,
  sparkles: Sparkles, clock: Clock, activity: Activity,
};

const JUMP_WATCH_MS = 20000;

// Per run: the banner once dismissed, the upgrade notice's one answer, the
// last screen told to the feedback note.
const bannerDismissed = signal(false);
const upgradeNotice = signal(false);
let upgradeAsked = null;
let lastNoteScreen = null;

export function noteScreen(screen, callFn = call) {
  if (lastNoteScreen === screen) return;
  lastNoteScreen = screen;
  callFn("feedback_note_screen", { screen }).catch(() => {
    if (lastNoteScreen === screen) lastNoteScreen = null;
  });
}

export function env() {
  return { profile: inputProfile(deviceKind === "computer" ? "computer" : deviceKind), flagOn: (f) => launchFlags.isOn(f), device: deviceKind === "computer" ? "computer" : "tablet", mac: false };
}

const focusable = "input[type=radio]:checked:not(:disabled), input:not(:disabled):not([type=radio]), textarea:not(:disabled), button:not(:disabled), a[href]";

// Marks the row (or the section), scrolls to it and focuses its control;
// false while the row is missing or still disabled.
function land(target, doc = document) {
  const motion = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ? "auto" : "smooth";
  for (const el of doc.querySelectorAll("[data-match]")) el.removeAttribute("data-match");
  const row = target.element ? doc.getElementById(target.element) : null;
  if (row) {
    if (row.querySelector("input:disabled, button:disabled, select:disabled, textarea:disabled")) return false;
    // A disclosure found by its words opens to show them.
    if (row.tagName === "DETAILS") row.open = true;
    row.setAttribute("data-match", "true");
    row.scrollIntoView({ block: "center", behavior: motion });
    row.querySelector(focusable)?.focus({ preventScroll: true });
    return true;
  }
  const section = doc.getElementById(target.section);
  if (!section) return false;
  section.scrollIntoView({ block: "start", behavior: motion });
  if (!section.hasAttribute("tabindex")) section.setAttribute("tabindex", "-1");
  section.focus({ preventScroll: true });
  return !target.element || ["al-password-row", "al-lock-now-row", "about-legal-links-row", "send-personal-data-unmasked-row"].includes(target.element);
}

function Notices({ listOnly, searching, section = null }) {
  const store = settingsStore();
  useEffect(() => { store.loadSwitchNotice(); }, []);
  const notice = listOnly || section === "models" ? store.switchNotice.value : null;
  const report = startupReport.value;
  const list = problems(report, { t: t.problems });
  const showBanner = listOnly && !searching && !bannerDismissed.value && list.length > 0 && report?.engine?.kind !== "checking";
  const text = bannerText(list, t.more);
  const unreadable = unreadableNames(store.settings.value, settingLabels(), "default");
  const unreadablePrivate = unreadableNames(store.settings.value, settingLabels(), "private");
  return (
    <div class="settings-notices">
      {showBanner ? (
        <div class="problem-banner" data-testid="problem-banner" role="status">
          <p>{text}</p>
          <a href="#/settings/recovery" aria-label={t.reviewLabel.replace("{text}", text)}>{t.review}</a>
          <button type="button" class="icon-button" aria-label={t.dismiss} data-testid="problem-banner-dismiss" onClick={() => {
            bannerDismissed.value = true;
            document.querySelector("[data-settings-heading]")?.focus();
          }}><Icon node={X} size={16} /></button>
        </div>
      ) : null}
      {upgradeNotice.value ? <p class="settings-notice" data-testid="upgrade-notice">{t.upgradeNotice}</p> : null}
      {unreadable.length ? (
        <p class="settings-notice" data-testid="settings-unreadable" role="status">{fill(t.unreadable, { names: listText(unreadable) })}</p>
      ) : null}
      {unreadablePrivate.length ? (
        <p class="settings-notice" data-testid="settings-unreadable-private" role="status">{fill(t.unreadablePrivate, { names: listText(unreadablePrivate) })}</p>
      ) : null}
      {store.error.value ? (
        <div class="settings-error" data-testid="settings-error" role="alert">
          <p>{store.error.value}</p>
          {store.state.value === "failed" ? <Button small onClick={() => store.load()}>{t.tryAgain}</Button> : null}
        </div>
      ) : null}
      {notice ? (
        <div class="settings-notice" data-testid="default-switch-notice" role="status">
          <p>{fill(t.switchQuestion, { reason: forDevice(String(notice.reason ?? "")), from: notice.fromName, to: notice.toName })}</p>
          <Button small kind="primary" data-testid="default-switch-accept" onClick={() => store.answerSwitchNotice(true)}>{fill(t.switchTo, { to: notice.toName })}</Button>
          <Button small data-testid="default-switch-keep" onClick={() => store.answerSwitchNotice(false)}>{fill(t.keepModel, { from: notice.fromName })}</Button>
        </div>
      ) : null}
      {store.state.value === "loading" ? <p class="muted" data-testid="settings-loading">{t.reading}</p> : null}
    </div>
  );
}

// The app-wide model status under the search, once the installed models are known.
function ModelStatus() {
  const store = settingsStore();
  if (!store.modelsLoaded.value) return null;
  const active = Object.values(downloadStore().records.value).find((r) => ["queued", "running", "paused", "verifying"].includes(r?.state));
  if (active) {
    const pct = active.total > 0 ? Math.floor((100 * active.received) / active.total) : 0;
    return (
      <p class="settings-notice" data-testid="settings-model-status">
        {fill(t.downloadingModel, { name: active.name || active.modelId, pct })} <a href="#/models">{t.seeProgress}</a>
      </p>
    );
  }
  if (store.models.value.length > 0) return null;
  return (
    <p class="settings-notice" data-testid="settings-no-model-banner">
      {t.noModelBanner} <a href="#/models">{t.installModel}</a>
    </p>
  );
}

// A row of the section list; a section change redraws only the two rows
// whose mark moves.
class ListRow extends Component {
  shouldComponentUpdate(next) {
    const now = this.props;
    return next.here !== now.here || next.label !== now.label || next.warning !== now.warning || next.row !== now.row;
  }

  render({ row, section, here, label, warning }) {
    return (
      <li>
        <a href={rowTarget(row)} data-testid={`settings-row-${row.id}`} data-section={section ?? row.id} aria-current={here ? "page" : undefined}>
          <Icon node={ICONS[row.icon ?? SECTION_ICONS[section]] ?? Wrench} size={18} />
          <span class="settings-row-label">{label}</span>
          {warning ? <span class="settings-nav-warning" data-testid="settings-nav-recovery-warning">{warning}</span> : null}
          <Icon node={ChevronRight} size={16} />
        </a>
      </li>
    );
  }
}

function SectionGroups({ current, embedded, matching }) {
  const problemCount = problems(startupReport.value, { t: t.problems }).length;
  return (
    <>
      {visibleGroups(env(), matching).map((g) => (
        <div class="settings-list-group" key={g.id}>
          <h2>{t.groups[g.id]}</h2>
          <ul>
            {g.rows.map((r) => {
              const section = r.route ? null : r.section ?? r.id;
              return (
                <ListRow key={r.id} row={r} section={section} here={section ? section === current : embedded === r.id}
                  label={section ? t.sections[section] : t.routeRows[r.id]}
                  warning={r.id === "recovery" && problemCount > 0 ? t.needsLook : null} />
              );
            })}
          </ul>
        </div>
      ))}
    </>
  );
}

// The section list reads the same on every open of the screen: its rows are
// drawn once into a list kept between opens, which each open puts back in
// place and redraws where a mark, a label or a search moved. An open from
// chat then builds only the section beside the list. The slot around it
// lays out as if the list stood there alone.
let keptList = null;
function SectionList(props) {
  const slot = useRef(null);
  useLayoutEffect(() => {
    if (!keptList) {
      keptList = document.createElement("nav");
      keptList.className = "settings-list";
      keptList.setAttribute("data-testid", "settings-list");
    }
    if (keptList.getAttribute("aria-label") !== t.listLabel) keptList.setAttribute("aria-label", t.listLabel);
    render(<SectionGroups {...props} />, keptList);
    if (keptList.parentNode !== slot.current) slot.current.append(keptList);
  });
  return <div class="settings-list-slot" ref={slot} />;
}

function SearchBox({ query, setQuery, onJump: jump }) {
  const results = useMemo(() => search(query, env()), [query]);
  const shown = withoutRepeats(results);
  const listRef = useRef(null);
  // A chosen result closes the list over the sections until the words change.
  const [chosenFor, setChosenFor] = useState(null);
  const onJump = (entry) => {
    setChosenFor(query);
    jump(entry);
  };
  const onKey = (e) => {
    if (e.key === "Enter" && results.length > 0) {
      e.preventDefault();
      onJump(results[0]);
    } else if (e.key === "Escape" && query !== "") {
      e.preventDefault();
      e.stopPropagation();
      setQuery("");
    } else if (e.key === "ArrowDown" && shown.length > 0) {
      e.preventDefault();
      listRef.current?.querySelector("button")?.focus();
    }
  };
  const onListKey = (e) => {
    const buttons = [...(listRef.current?.querySelectorAll("button") ?? [])];
    const at = buttons.indexOf(document.activeElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      buttons[Math.max(0, Math.min(buttons.length - 1, at + (e.key === "ArrowDown" ? 1 : -1)))]?.focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setQuery("");
      document.querySelector("[data-testid=settings-search]")?.focus();
    }
  };
  return (
    <div class="settings-search">
      <input type="search" data-testid="settings-search" placeholder={t.searchLabel} aria-label={t.searchLabel}
        value={query} onInput={(e) => setQuery(e.currentTarget.value)} onKeyDown={onKey} />
      {query.trim() !== "" && shown.length > 0 && chosenFor !== query ? (
        <ul class="settings-search-results" data-testid="settings-search-results" aria-label={t.resultsLabel} ref={listRef} onKeyDown={onListKey}>
          {shown.map((r) => {
            const own = normalise(r.label) === normalise(SECTION_LABELS[r.section]);
            return (
              <li key={`${r.kind}-${r.id}`}>
                <button type="button" data-result-id={r.id} data-rank={r.rank} onClick={() => onJump(r)}>
                  {shownLabel(r)}{own ? "" : ` · ${t.sections[r.section]}`}
                </button>
              </li>
            );
          })}
        </ul>
      ) : null}
      {query.trim() !== "" && shown.length === 0 ? (
        <div class="settings-search-none">
          <p role="status" data-testid="settings-search-none">{t.noMatch}</p>
          <Button small onClick={() => setQuery("")}>{t.clearSearch}</Button>
        </div>
      ) : null}
    </div>
  );
}

export function SettingsScreen({ route }) {
  const wide = layout.value.width === "desktop";
  const { section, embedded } = shownFor(route, { wide, ...env() });
  const [query, setQuery] = useState("");
  const pending = useRef(null);
  const [jumpTick, setJumpTick] = useState(0);
  const split = wide;

  useEffect(() => {
    const store = settingsStore();
    if (store.state.peek() === "idle" || store.state.peek() === "failed") store.load();
    if (!upgradeAsked) {
      upgradeAsked = call("providers_upgrade_notice").then((on) => { upgradeNotice.value = on === true; }, () => {});
    }
    noteScreen("settings");
    readSectionsAhead();
    document.documentElement.style.overflowAnchor = "none";
    return () => {
      document.documentElement.style.overflowAnchor = "";
      backupStore().leftSettings();
    };
  }, []);

  // A section change clears the search unless a jump brought it. The first
  // section can arrive a moment after the page: words the person is typing
  // meanwhile are kept.
  const sectionShown = useRef(false);
  useEffect(() => {
    const first = !sectionShown.current;
    sectionShown.current = true;
    const typing = first && !!document.activeElement?.matches?.("[data-testid=settings-search]");
    if (!pending.current && !typing) {
      setQuery("");
      for (const el of document.querySelectorAll("[data-match]")) el.removeAttribute("data-match");
      document.getElementById(`${section}-title`)?.focus({ preventScroll: true });
    }
  }, [section, embedded]);

  useEffect(() => {
    const target = pending.current;
    if (!target || target.section !== section) return undefined;
    if (land(target)) {
      pending.current = null;
      return undefined;
    }
    const watch = new MutationObserver(() => {
      if (land(target)) stop();
    });
    const timer = setTimeout(() => stop(), JUMP_WATCH_MS);
    function stop() {
      watch.disconnect();
      clearTimeout(timer);
      if (pending.current === target) pending.current = null;
    }
    watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
    return stop;
  }, [section, jumpTick]);

  const onJump = (entry) => {
    const target = jumpTarget(entry);
    if (!target.section) {
      window.location.hash = target.hash;
      return;
    }
    pending.current = target;
    if (target.section === "developer") showDeveloperRow(target.element);
    if (target.section === "help") showHelpRow(target.element);
    if (target.section === section && window.location.hash === target.hash) setJumpTick((n) => n + 1);
    else window.location.hash = target.hash;
  };

  const matching = query.trim() === "" ? null : matchingIds(search(query, env()));
  const open = section !== null || embedded !== null;
  const listColumn = (
    <div class="settings-list-column">
      <h1 class={open ? "sr-only" : ""} tabIndex={-1} data-settings-heading>{t.title}</h1>
      <SearchBox query={query} setQuery={setQuery} onJump={onJump} />
      {/* Beside an open section it heads the pane, where there is room for it. */}
      {!open ? <ModelStatus /> : null}
      {!open ? <Notices listOnly searching={query.trim() !== ""} /> : null}
      <SectionList current={section} embedded={embedded} matching={matching} />
    </div>
  );
  const pane = embedded ? (
    <div data-testid={`settings-embedded-${embedded}`} class="settings-embedded">
      <ModelStatus />
      {embedded === "network" ? <NetworkScreen /> : embedded === "schedules" ? <SchedulesScreen /> : <AssistantsView />}
    </div>
  ) : section ? (
    <div class="settings-section-pane" data-section={section}>
      {!split ? (
        <div class="settings-sub-header" data-testid="settings-sub-header">
          <a href="#/settings">{t.title}</a>
          <span>{t.sections[section]}</span>
        </div>
      ) : null}
      <ModelStatus />
      <Notices listOnly={false} searching={false} section={section} />
      <SectionPane section={section} />
    </div>
  ) : null;

  if (!split && embedded) return <div class="screen-frame" data-testid="screen-settings" data-param={route.param ?? ""}>{pane}</div>;
  return (
    <div class="settings-view" data-testid="screen-settings" data-layout={split ? "split" : "stack"} data-param={route.param ?? ""}>
      {split || !open ? listColumn : null}
      {pane}
    </div>
  );
}
