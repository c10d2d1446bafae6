// The shell: the frame of the main window once the gates let the person in.
// It owns the hash router, the rail, drawer and tab bar, the screen bar,
// the main region with its error boundary, and the overlays.
import { readAloud } from "../voice/voice-app.js";
import { chatStore } from "../chat/chat-app.js";
import { useEffect, useRef } from "preact/hooks";
import { computed, effect } from "@preact/signals";
import { House, MessageSquare, Brain, Boxes, Settings, Menu, PanelLeftClose, PanelLeftOpen, Plus, EyeOff, PanelRight, MessagesSquare } from "lucide";
import { navText as t } from "../strings/tables/nav.js";
import { fill } from "../strings/language.js";
import { Icon, ErrorBoundary, Button } from "../components/controls.jsx";
import { focusWhenFree, overlay, trapTab } from "../components/focus.js";
import { layout, railCollapsed, drawerOpen, conversationsOpen, screenBarCollapsed, detailsSuppressed, keyboardUp } from "../state/layout.js";
import { trackKeyboard } from "./keyboard-up.js";
import { keepSelectAllInside } from "./select-all.js";
import { settingsStore } from "../state/settings.js";
import { engineState, watchEngine } from "../state/engine.js";
import { KEYS, read } from "../state/storage.js";
import { startScreen } from "../state/prefs.js";
import { applyTheme } from "../state/appearance.js";
import { call, invoke, launchFlags, modelsClient, appClient, afterNextPaint } from "../ipc/client.js";
import { route, parseHash, setRoute, navigate, destinationOf, resetRoute } from "./router.js";
import { modelChip, chipLabel, countText } from "./model-chip.js";
import { displayName } from "../models/names.js";
import { todayCount, todayDue, modelsCount, settingsAttention, destinationLabel, startAttention } from "./attention.js";
import { ledgerStore } from "../ledger/ledger-app.js";
import { localToday } from "../ledger/ledger-store.js";
import { settingsText } from "../strings/tables/settings.js";
import { startupReport, followStartupReport, keyCondition } from "./startup-report.js";
import { startCheckWhenStarted, updateStore } from "../settings/update-store.js";
import { KeychainGate, KeyringGate, KeyLostGate } from "./key-gates.jsx";
import { onDataReset } from "./reset-hooks.js";
import { Screen, routeTaken } from "./screens.jsx";
import { holdAnimations } from "./screen-leaving.js";
import { startAppDueNotices } from "../ledger/ledger-app.js";
import { followQuickCapture } from "./quick-capture.js";
import { memoryStore } from "../memory/memory-app.js";
import { startNewChat, startTemporaryChat } from "./new-chat.js";
import { ThreadList } from "../chat/thread-list.jsx";
import { DetailsPanel, ConversationsSheet, detailsOpen, toggleDetails, DETAIL_VIEWS } from "./frames.jsx";
import { termsStore, onboardingStore } from "../onboarding/stores.js";
import { TermsGate, TermsSheet, Onboarding } from "../onboarding/terms-gate.jsx";
import { consentStore, networkStore } from "../network/stores.js";
import { downloadStore } from "../models/download-store.js";
import { installShortcuts } from "../palette/window-keys.js";
import { viewHints } from "../palette/shortcuts.js";
import { Later, whenLater } from "./later.jsx";

const paletteActions = {
  newChat: () => startNewChat(),
  navigate: (view, param) => navigate(view, param),
  readAloud: () => readAloud().readLatest(chatStore().busy.peek()),
};
import "./shell.css";
import { Mark } from "../character/character.jsx";

const DESTINATIONS = [
  { view: "today", icon: House },
  { view: "chat", icon: MessageSquare },
  { view: "memory", icon: Brain },
  { view: "models", icon: Boxes },
  { view: "settings", icon: Settings },
];
// Shortcut hints with the rail: Ctrl and the view's number.
const HINTS = viewHints(DESTINATIONS.map((d) => d.view));
const NEW_CHAT_HINT = "Ctrl+N";

// Until the terms are accepted, shortcuts and shell actions are ignored.
export const termsAccepted = () => termsStore().state.value === "accepted";

export function windowTitle(view, onboarding = false) {
  return onboarding ? t.appName : t.titles[view] ?? t.appName;
}

function setTitle(text) {
  document.title = text;
  invoke("plugin:window|set_title", { label: "main", value: text }).catch(() => {});
}

function followHash() {
  const apply = () => setRoute(parseHash(window.location.hash, launchFlags.isOn));
  window.addEventListener("hashchange", apply);
  const hash = window.location.hash;
  if ((hash === "" || hash === "#" || hash === "#/") && startScreen.peek() === "today") {
    setRoute(parseHash("#/today"));
  } else if (hash === "" || hash === "#" || hash === "#/") {
    setRoute(parseHash("#/chat"));
    // The last conversation comes back once the thread list answers.
    const last = read(KEYS.lastThread);
    if (last) {
      call("chat_threads_list", {})
        .then((threads) => {
          const found = Array.isArray(threads) && threads.some((th) => th && th.id === last);
          if (found && window.location.hash === hash) window.location.hash = `#/chat/${encodeURIComponent(last)}`;
        })
        .catch(() => {});
    }
  } else apply();
  return () => window.removeEventListener("hashchange", apply);
}

function markScrolling() {
  const timers = new Map();
  const onScroll = (event) => {
    const el = event.target instanceof Element ? event.target : document.documentElement;
    el.classList.add("is-scrolling");
    clearTimeout(timers.get(el));
    timers.set(el, setTimeout(() => {
      el.classList.remove("is-scrolling");
      timers.delete(el);
    }, 700));
  };
  document.addEventListener("scroll", onScroll, { capture: true, passive: true });
  return () => {
    document.removeEventListener("scroll", onScroll, { capture: true });
    for (const timer of timers.values()) clearTimeout(timer);
  };
}

function onShellAction(event) {
  if (!termsAccepted()) return;
  if (event.detail === "new-chat") startNewChat();
}

const chip = computed(() => {
  const store = settingsStore();
  const models = store.models.value;
  const wanted = store.settings.value?.defaultModel;
  // Named as the library's rows and the model pill name them.
  const shown = (m) => (m ? { ...m, name: displayName(m) } : null);
  const installed = shown(models.find((m) => m.id === wanted) ?? models[0] ?? null);
  const names = Object.fromEntries(models.map((m) => [m.id, displayName(m)]));
  const downloads = Object.values(downloadStore().records.value);
  const asking = consentStore().current.value;
  // A download waiting on its question has not begun: the chip does not call it downloading.
  const consentAsksAbout = asking?.purpose === "model_download"
    ? downloads.find((d) => (d.state === "queued" || d.state === "running") && !(d.received > 0))?.modelId ?? null
    : null;
  return modelChip({ downloads, consentAsksAbout, engine: engineState.value, installed, names }, t);
});

export function Rail() {
  const { chrome } = layout.value;
  const collapsed = chrome === "rail" && railCollapsed.value;
  const open = chrome === "rail" || (chrome === "drawer" && drawerOpen.value);
  const inert = (chrome === "drawer" && !drawerOpen.value) || collapsed;
  const current = destinationOf(route.value.view);
  const nav = useRef(null);
  const c = chip.value;

  useEffect(() => {
    if (chrome === "drawer" && drawerOpen.value) nav.current?.querySelector(".rail-wordmark")?.focus();
  }, [chrome, drawerOpen.value]);

  const keys = (event) => {
    if (chrome !== "drawer" || !drawerOpen.value || overlay.peek() !== "none") return;
    if (event.target.closest?.("[role=menu], [role=alertdialog]")) return;
    if (event.key === "Escape") {
      event.preventDefault();
      drawerOpen.value = false;
      focusWhenFree(() => document.getElementById("nav-toggle"));
    } else trapTab(event, nav.current);
  };
  const go = (view) => (event) => {
    event.preventDefault();
    drawerOpen.value = false;
    navigate(view);
  };

  return (
    <nav ref={nav} class="rail" aria-label={t.appName} data-open={open ? "true" : "false"} inert={inert}
      aria-hidden={collapsed ? "true" : undefined} onKeyDown={keys} data-testid="rail">
      <div class="rail-top">
        <button type="button" class="rail-wordmark" aria-label={t.home} onClick={go("chat")}>
          <Mark width={28} /> Tolvar
        </button>
        {chrome === "rail" ? (
          <button type="button" class="icon-btn" data-testid="rail-collapse" aria-label={t.hideSidebar} title={t.hideSidebar}
            onClick={() => {
              railCollapsed.value = true;
              focusWhenFree(() => document.querySelector("[data-testid=rail-expand]"));
            }}>
            <Icon node={PanelLeftClose} />
          </button>
        ) : null}
      </div>
      <ul class="rail-nav" aria-label={t.main} data-testid="rail-nav">
        {DESTINATIONS.map(({ view, icon }) => {
          const count = view === "today" ? countText(todayCount.value) : view === "models" ? countText(modelsCount.value) : null;
          const dot = view === "settings" && settingsAttention.value !== null;
          const hint = chrome === "rail" && !count && !dot ? HINTS[view] : null;
          return (
            <li>
              <a href={`#/${view}`} data-testid={`rail-nav-${view}`} aria-current={current === view ? "page" : undefined}
                aria-label={destinationLabel(view, t, { today: todayCount.value, due: todayDue.value, attention: settingsAttention.value })}
                title={chrome === "rail" && HINTS[view] ? `${t[view]} ${HINTS[view]}` : undefined} onClick={go(view)}>
                <Icon node={icon} />
                <span class="rail-name">{t[view]}</span>
                {count ? <span class="rail-count" data-testid={`nav-count-${view}`}>{count}</span> : null}
                {dot ? <span class="rail-dot" data-testid="nav-dot-settings" aria-hidden="true" /> : null}
                {dot ? <span class="rail-attention" data-testid="nav-attention-settings">{t.needsLook}</span> : null}
                {hint ? <span class="rail-hint" data-testid={`nav-hint-${view}`}>{hint}</span> : null}
              </a>
            </li>
          );
        })}
      </ul>
      <section class="rail-conversations" aria-label={t.conversations}>
        <div class="rail-starts">
          <Button kind="quiet" class="rail-new-chat" onClick={startNewChat} title={chrome === "rail" ? `${t.newChat} ${NEW_CHAT_HINT}` : t.newChat}
            data-testid="rail-new-chat">
            <Icon node={Plus} /> {t.newChat}
            {chrome === "rail" ? <span class="rail-hint" data-testid="nav-hint-new-chat">{NEW_CHAT_HINT}</span> : null}
          </Button>
          <Button kind="quiet" class="rail-temporary" data-testid="private-chat" title={t.temporaryChat} onClick={startTemporaryChat}>
            <Icon node={EyeOff} /> <span class="rail-start-words">{t.temporaryChat}</span>
          </Button>
        </div>
        <h2 class="rail-head">{t.recentChats}</h2>
        <Later name="SyncQuietLine" place="chat" />
        <ThreadList />
      </section>
      <div class="rail-footer" data-testid="rail-footer">
        <button type="button" class="model-chip" data-testid="rail-model-chip" aria-label={chipLabel(c, t)}
          title={`${c.name} · ${c.state}`} onClick={go("models")}>
          <span class={`chip-dot chip-dot-${c.dot}`} aria-hidden="true" />
          <span class="chip-name">{c.name}</span>
          <span class="chip-state">{c.state}</span>
        </button>
      </div>
    </nav>
  );
}

function TabBar() {
  const current = destinationOf(route.value.view);
  return (
    <nav class="tab-bar" aria-label={t.main} data-testid="tab-bar">
      {DESTINATIONS.map(({ view, icon }) => (
        <a href={`#/${view}`} data-testid={`tab-${view}`} aria-current={current === view ? "page" : undefined}
          aria-label={destinationLabel(view, t, { today: todayCount.value, due: todayDue.value, attention: settingsAttention.value })}
          onClick={(e) => { e.preventDefault(); navigate(view); }}>
          <span class="tab-pill">
            <Icon node={icon} />
            {view === "today" && countText(todayCount.value) ? <span class="tab-count" data-testid="tab-count-today">{countText(todayCount.value)}</span> : null}
            {view === "settings" && settingsAttention.value !== null ? <span class="rail-dot" data-testid="tab-dot-settings" aria-hidden="true" /> : null}
          </span>
          <span>{t[view]}</span>
          {view === "settings" && settingsAttention.value !== null ? <span data-testid="tab-attention-settings">{t.needsLook}</span> : null}
        </a>
      ))}
    </nav>
  );
}

const DRILLED = ["network", "assistants", "schedules"];

// The details button: on the screens with a panel, never on chat with the
// rail, nor on models or chat at phone width or compact height.
function offersDetails(view, { chrome, width, compact }) {
  if (!DETAIL_VIEWS.includes(view) || detailsSuppressed.value) return false;
  if (view === "chat" && chrome === "rail") return false;
  if ((view === "models" || view === "chat") && (width === "phone" || compact)) return false;
  if (chrome === "tabs" && view !== "chat") return false;
  return true;
}

export function ScreenBar() {
  const lay = layout.value;
  const { chrome } = lay;
  const r = route.value;
  const kind = r.view === "chat" ? "inline" : DRILLED.includes(r.view) || (r.view === "settings" && r.param) ? "drilled" : "large";
  const title = windowTitle(r.view);
  const withDetails = offersDetails(r.view, lay);
  const detailsButton = withDetails ? (
    <button type="button" id="details-toggle" class="icon-btn details-toggle" data-testid="details-toggle" aria-label={t.details}
      aria-controls="right-panel" aria-expanded={detailsOpen() ? "true" : "false"} onClick={toggleDetails}>
      <Icon node={PanelRight} />
    </button>
  ) : null;
  // On chat the chat bar holds the sidebar button.
  if (chrome === "rail" && (!railCollapsed.value || r.view === "chat") && !withDetails) {
    return <header class="screen-bar" data-testid="screen-bar" data-kind={kind} hidden><span class="sr-only">{title}</span></header>;
  }
  return (
    <header class="screen-bar" data-testid="screen-bar" data-kind={kind} data-collapsed={screenBarCollapsed.value ? "true" : "false"}>
      {chrome === "rail" ? (
        <button type="button" class="icon-btn" data-testid="rail-expand" aria-label={t.showSidebar}
          onClick={(event) => {
            railCollapsed.value = false;
            // With the details button the bar stays, and this button in it.
            focusWhenFree(() => document.querySelector("[data-testid=rail-collapse]"), { from: event.currentTarget });
          }}>
          <Icon node={PanelLeftOpen} /> {t.sidebar}
        </button>
      ) : null}
      {chrome === "drawer" ? (
        <button type="button" id="nav-toggle" class="icon-btn" data-testid="nav-toggle" aria-label={t.openNavigation}
          aria-expanded={drawerOpen.value ? "true" : "false"}
          onClick={() => { drawerOpen.value = true; }}>
          <Icon node={Menu} />
        </button>
      ) : null}
      {chrome === "tabs" && kind === "drilled" ? (
        <button type="button" class="icon-btn" aria-label={fill(t.backTo, { parent: t.settings })} onClick={() => navigate("settings")}>
          {t.settings}
        </button>
      ) : null}
      {chrome === "tabs" && kind === "inline" ? (
        <button type="button" id="conversations-button" class="icon-btn" aria-label={t.conversations} aria-controls="conversations-sheet"
          aria-expanded={conversationsOpen.value ? "true" : "false"} onClick={() => { conversationsOpen.value = !conversationsOpen.peek(); }}>
          <Icon node={MessagesSquare} />
        </button>
      ) : null}
      {chrome === "tabs" && kind === "drilled" ? null : <h1 class={`screen-title ${chrome === "rail" ? "sr-only" : ""}`} data-testid="screen-title">{title}</h1>}
      {detailsButton}
    </header>
  );
}

function KeyGates() {
  const condition = keyCondition(startupReport.value);
  if (condition === "at_rest_key_needs_prompt") return <KeychainGate condition={condition} />;
  if (condition === "at_rest_no_keychain") return <KeyringGate condition={condition} />;
  if (condition === "at_rest_missing_key") return <KeyLostGate />;
  return (
    <>
      <TermsGate />
      <Onboarding />
      <TermsSheet />
      <Later name="LicenceSheet" />
      <Later name="SlowDefaultDialog" />
      <Later name="ConsentDialog" />
      <Later name="ToolApprovalCard" />
      <Later name="SupportSentNotice" />
      <Later name="CrashNoteDialog" />
      <Later name="CrashFactsDialog" />
      <Later name="Overlays" {...paletteActions} />
    </>
  );
}

// The terms and the first run are read once the shell is up, and the first
// run again when its read failed while the app was still starting.
function startGates() {
  const terms = termsStore();
  const onboarding = onboardingStore();
  terms.read();
  onboarding.read();
  consentStore().subscribe();
  downloadStore().subscribe();
  const stopCrashNote = whenLater((code) => { code.crashNote().load(); });
  const stopRetry = effect(() => {
    const report = startupReport.value;
    if (report && !report.starting && onboarding.retryNeeded.peek()) onboarding.read();
  });
  const stopReset = onDataReset(() => {
    terms.reset();
    onboarding.visibility.value = "show";
    onboarding.step.value = "language";
  });
  return () => {
    stopCrashNote();
    stopRetry();
    stopReset();
  };
}

// The marks' figures are read again on each change of view and every minute,
// so a reminder falling due or recorded elsewhere shows without a visit.
function startMarks() {
  const view = computed(() => route.value.view);
  // Read once the new view's first frame is painted: the replies would
  // otherwise come in before it and hold it back.
  const reload = () => afterNextPaint(() => {
    call("memory_overview", {}).then((o) => { memoryStore().overview.value = o; }).catch(() => {});
    ledgerStore().loadCommitments({ histories: false });
  });
  const stop = startAttention({
    overview: memoryStore().overview, commitments: ledgerStore().commitments, downloads: downloadStore().records,
    report: startupReport, problemTexts: settingsText.problems, today: () => localToday(), view, reload,
  });
  const timer = setInterval(reload, 60_000);
  return () => {
    clearInterval(timer);
    stop();
  };
}

export function Shell() {
  const main = useRef(null);
  const { chrome, width } = layout.value;
  const r = route.value;

  useEffect(() => {
    const stops = [];
    applyTheme(read(KEYS.theme));
    const ua = navigator.userAgent;
    const mac = !!window.webkit?.messageHandlers?.tolvar && /Macintosh/.test(ua) && !/iPad|iPhone/.test(ua) && (navigator.maxTouchPoints || 0) <= 1;
    document.documentElement.setAttribute("data-platform", mac ? "macos" : "linux");
    // Messages to support that waited for a connection go at start, once
    // the later code is in and the stores it reads are made.
    stops.push(whenLater((code) => {
      try { code.watchOutbox(); } catch { /* the help section tries again when opened */ }
    }));
    stops.push(followStartupReport());
    stops.push(startCheckWhenStarted(updateStore(), startupReport));
    let taken = route.peek();
    stops.push(effect(() => {
      const next = route.value;
      if (next.view !== taken.view) holdAnimations(main.current);
      routeTaken(taken, next);
      taken = next;
    }));
    stops.push(followHash());
    stops.push(startGates());
    stops.push(installShortcuts({ ...paletteActions, accepted: termsAccepted }));
    window.addEventListener("tolvar:shell-action", onShellAction);
    stops.push(() => window.removeEventListener("tolvar:shell-action", onShellAction));
    stops.push(trackKeyboard());
    stops.push(keepSelectAllInside());
    stops.push(markScrolling());
    stops.push(watchEngine(modelsClient));
    stops.push(memoryStore().startMemoryLinks(document));
    settingsStore().loadModels();
    // Models added or removed outside the page (the developer tool too).
    const onModelsChanged = () => settingsStore().loadModels();
    window.addEventListener("tolvar:models-changed", onModelsChanged);
    stops.push(() => window.removeEventListener("tolvar:models-changed", onModelsChanged));
    stops.push(onDataReset(() => resetRoute()));
    stops.push(startAppDueNotices());
    stops.push(startMarks());
    // Subscribed once the terms are accepted: before, its texts are dropped
    // anyway, and the subscription would take the focus from the terms gate.
    let stopCapture = null;
    let captureTimer = null;
    const stopWaiting = effect(() => {
      if (stopCapture || captureTimer || !termsAccepted()) return;
      // Outside the effect: the call writes signals of its own.
      captureTimer = setTimeout(() => {
        stopCapture = followQuickCapture({
          client: appClient, accepted: termsAccepted,
          open: (text) => {
            memoryStore().openRemember(text);
            navigate("memory");
          },
        });
        // The network record is followed from here on, so its screen opens
        // on rows that are right already.
        networkStore().keep();
      }, 0);
    });
    stops.push(() => {
      stopWaiting();
      clearTimeout(captureTimer);
      stopCapture?.();
    });
    stops.push(whenLater((code) => code.startAppScheduleRunner()));
    // Layout changes close what no longer has a place.
    let before = layout.peek();
    stops.push(effect(() => {
      const now = layout.value;
      if (before.chrome === "tabs" && now.chrome !== "tabs") conversationsOpen.value = false;
      if (before.chrome === "drawer" && now.chrome !== "drawer") drawerOpen.value = false;
      if (before.chrome === "rail" && now.chrome !== "rail" && document.activeElement?.closest?.(".rail")) {
        (document.getElementById("nav-toggle") ?? document.getElementById("main-region"))?.focus();
      }
      before = now;
    }));
    return () => {
      for (const stop of stops) stop();
      setTitle(t.appName);
    };
  }, []);

  // A new view resets the bar and scrolls to the top.
  useEffect(() => {
    screenBarCollapsed.value = false;
    if (main.current) main.current.scrollTop = 0;
  }, [r.view]);

  const title = windowTitle(r.view);
  useEffect(() => setTitle(title), [title]);

  return (
    <div class="shell" data-testid="shell" data-width={width} data-chrome={chrome}
      data-rail-collapsed={chrome === "rail" && railCollapsed.value ? "true" : undefined}
      data-keyboard={keyboardUp.value ? "up" : undefined}
      data-panel={detailsOpen(r.view) ? "open" : "closed"}>
      {chrome !== "tabs" ? <Rail /> : null}
      {drawerOpen.value && chrome !== "rail" ? <div class="drawer-scrim" data-testid="drawer-scrim" onClick={() => { drawerOpen.value = false; }} /> : null}
      <div class="centre">
        <ScreenBar />
        <main id="main-region" ref={main} tabIndex={-1} class="main-region"
          onScroll={(e) => { screenBarCollapsed.value = e.currentTarget.scrollTop > 24; }}>
          <ErrorBoundary resetKey={`${r.view}:${r.param ?? ""}`} onHome={() => navigate("today")}>
            <Screen route={r} />
          </ErrorBoundary>
        </main>
      </div>
      {chrome === "tabs" && !keyboardUp.value ? <TabBar /> : null}
      <DetailsPanel />
      <ConversationsSheet />
      <KeyGates />
    </div>
  );
}
