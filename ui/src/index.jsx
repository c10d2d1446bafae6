// Entry of the front-end bundle: the page's one-time set-up (input marks,
// error and navigation capture, a double click's later presses, layout
// classes, autofocus), the mount of the app or quick ask, and what runs
// after the app is first opened.
import "./page-styles.js";
import { render } from "preact";
import { effect } from "@preact/signals";
import "@fontsource-variable/source-sans-3/wght.css";
import { deviceKind, isIOS, widthClass, heightClass, chromeFor } from "./platform/device.js";
import { diagnostics, call } from "./ipc/client.js";
import { diagnosticsOn, recordCall, recordError, recordView } from "./platform/diagnostics.js";
import { feedLayout } from "./state/layout.js";
import { followStatusBar } from "./state/appearance.js";
import { settingsStore } from "./state/settings.js";
import { tieToDataId } from "./state/storage.js";
import { currentLanguage, loadLanguage } from "./strings/language.js";
import { route, viewName, navigate } from "./shell/router.js";
import { AppRoot, appLock } from "./app/root.jsx";
import { QuickAsk } from "./quick-ask/quick-ask.jsx";
import { installTestHooks, recordFirstPaint } from "./test-hooks.js";
import { keepLaterPressesInPlace } from "./components/later-presses.js";
import { reportStartupSmoke } from "./app/startup-smoke.js";
import { promptsStore } from "./prompts/prompts.js";
import { loadRich } from "./render/rich.js";
import { loadLater } from "./shell/later.jsx";
import "./styles.css";

const root = document.documentElement;

// 1. Input marks.
root.setAttribute("data-input", deviceKind === "computer" ? "pointer" : "touch");
if (isIOS) root.setAttribute("data-system-text", "ios");

// 2. Errors into the diagnostics ring, while it is on.
diagnostics.enabled = () => diagnosticsOn.peek();
diagnostics.recordCall = recordCall;
window.addEventListener("error", (event) => {
  if (!diagnosticsOn.peek()) return;
  const where = event.filename ? `${event.filename}:${event.lineno}` : undefined;
  recordError("error", event.error ?? event.message ?? "unknown", event.error?.stack ?? where);
});
window.addEventListener("unhandledrejection", (event) => {
  if (!diagnosticsOn.peek()) return;
  recordError("unhandledrejection", event.reason ?? "unhandled rejection", event.reason?.stack);
});

// 3. Screen changes into the ring.
let lastView = null;
effect(() => {
  const name = viewName(route.value);
  if (name !== lastView) {
    lastView = name;
    recordView(name);
  }
});

// 4. Status bar of a host that has one.
followStatusBar();

// 5. A double click's later presses only on what its first press landed on.
keepLaterPressesInPlace(window);

// 6. Layout classes.
const coarseQuery = window.matchMedia ? window.matchMedia("(pointer: coarse)") : null;
function applyLayout() {
  const w = window.innerWidth;
  const h = window.innerHeight;
  const coarse = !!(coarseQuery && coarseQuery.matches);
  const width = widthClass(w);
  const height = heightClass(h);
  const { chrome, portraitTouch } = chromeFor(w, h, coarse);
  root.setAttribute("data-width", width);
  root.setAttribute("data-height", height);
  root.setAttribute("data-chrome", chrome);
  feedLayout({ width, chrome, coarse, compact: height === "compact", portraitTouch });
}
applyLayout();
window.addEventListener("resize", applyLayout);
window.addEventListener("orientationchange", applyLayout);
if (coarseQuery && coarseQuery.addEventListener) coarseQuery.addEventListener("change", applyLayout);

// 7. Autofocus of added elements.
function focusFirstAutofocus(node) {
  if (!(node instanceof Element)) return false;
  const target = node.matches("[autofocus]:not([disabled])") ? node : node.querySelector("[autofocus]:not([disabled])");
  if (!target) return false;
  target.focus();
  return true;
}
new MutationObserver((records) => {
  for (const record of records) {
    if (record.type === "childList") {
      for (const node of record.addedNodes) if (focusFirstAutofocus(node)) return;
    } else if (record.type === "attributes") {
      const active = document.activeElement;
      if ((!active || active === document.body) && focusFirstAutofocus(record.target)) return;
    }
  }
}).observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });

if (__TOLVAR_TEST_HOOKS__) installTestHooks();

// 8. Mount, once the texts of the page's language are in (English is in the
// bundle), so the first screen never shows in English first.
const mount = document.getElementById("root");
const quickAsk = new URLSearchParams(window.location.search).has("quick-ask");
// The formula and code renderers come once the frame with the screen the
// person uses (the shell, or the quick ask) is painted: fetched at the
// mount, their parse and their style sheet's restyle held that frame back.
// They are still usually in before an answer with either is drawn.
const afterNextPaint = (action) => requestAnimationFrame(() => setTimeout(action, 0));
function mountPage() {
  if (mount) render(quickAsk ? <QuickAsk /> : <AppRoot />, mount);
  if (mount && !quickAsk) reportStartupSmoke(call);
  if (__TOLVAR_TEST_HOOKS__) recordFirstPaint();
  if (quickAsk) afterNextPaint(loadRich);
}
if (currentLanguage() === "en") mountPage();
else loadLanguage(currentLanguage()).then(mountPage);

// 9. Share-in: a host's share sheet hands text to a new chat. The composer
// that takes it comes with the chat screen.
window.__tolvarShareIn = (raw) => {
  let share = null;
  try {
    share = typeof raw === "string" ? JSON.parse(raw) : raw;
  } catch {
    share = null;
  }
  navigate("chat");
  return share && share.kind === "text" && typeof share.text === "string" && share.text.trim() !== "";
};

// 10. After the first open: the other screens' code, then the formula and
// code renderers, once the shell is painted; tie storage to the install,
// move the quick prompts to the app, then the settings.
if (!quickAsk) {
  appLock().onFirstOpen(() => afterNextPaint(() => {
    loadLater().catch(() => {});
    loadRich();
  }));
  appLock().onFirstOpen(async () => {
    const tied = await tieToDataId(() => call("data_id"), { reload: () => window.location.reload() });
    if (tied !== "cleared") await promptsStore().switchToApp();
    settingsStore().load();
    settingsStore().loadBuildInfo();
  });
}
