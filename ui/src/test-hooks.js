// What a test build offers the end-to-end tests on window.__tolvarTest. A
// release bundle holds none of it.
import { settingsStore } from "./state/settings.js";
import { report } from "./platform/diagnostics.js";
import { failNextDraw } from "./shell/screens.jsx";
import { currentLanguage } from "./strings/language.js";
import { deviceKind } from "./platform/device.js";
import { chatStore } from "./chat/chat-app.js";
import { openSent } from "./chat/side-panel-state.js";
import { toolApprovals } from "./tools/tools-app.js";
import { effect } from "@preact/signals";
import { engineState } from "./state/engine.js";
import { consentStore } from "./network/stores.js";
import { laterCode, loadLater } from "./shell/later.jsx";

// The page as the first-paint script left it, read when the bundle has just
// mounted and before any command answered. The computed background is read
// one task later, outside the page's own first paint (reading it forces a
// style pass), and nothing can change the theme before commands answer.
export function recordFirstPaint() {
  const r = document.documentElement;
  const marks = {
    lang: r.getAttribute("lang"),
    dir: r.getAttribute("dir"),
    theme: r.getAttribute("data-theme"),
    scale: r.style.getPropertyValue("--app-font-scale"),
    status: document.querySelector("[data-testid=lock-gate-starting] .starting-status")?.textContent ?? null,
  };
  setTimeout(() => {
    window.__tolvarTest.firstPaint = { ...marks, background: getComputedStyle(document.body).backgroundColor };
  }, 0);
}

// When the shell first shows a screen: the page is usable from then on.
function watchInteractive() {
  const shown = () => document.querySelector("[data-testid=shell] [data-testid^=screen-]");
  const observer = new MutationObserver(() => {
    if (!shown()) return;
    window.__tolvarTest.interactiveAt = performance.now();
    observer.disconnect();
  });
  observer.observe(document.documentElement, { childList: true, subtree: true });
}

export function installTestHooks() {
  window.__tolvarTest = {
    updateSettings: (patch) => settingsStore().update(patch),
    settingsError: () => settingsStore().error.peek(),
    settingsReady: () => settingsStore().state.peek() === "ready",
    diagnosticsReport: (lines = []) => report(lines, {}, { deviceKind, language: currentLanguage() }),
    throwOnceInScreen: () => failNextDraw(),
    // The search's rows that this window offers, each with the label a search finds it by.
    // Asked with the settings screen open, so its code is in.
    settingsRows: () => {
      const { settingsIndex, settingsRowApplies, settingsJumpTarget, settingsEnv } = laterCode.peek();
      return settingsIndex.filter((e) => e.kind === "row" && settingsRowApplies(e, settingsEnv())).map((e) => ({ id: e.id, label: e.label, route: e.route ?? null, element: settingsJumpTarget(e).element ?? null }));
    },
    // The live reply as the store holds it: events folded, end, last state.
    reply: () => {
      const r = chatStore().activeReply.peek();
      if (!r) return null;
      const st = r.stream.state.peek();
      return { count: r.stream.count.peek(), closed: r.stream.closed.peek(), chars: st.text.length, finish: st.finish, error: st.error };
    },
    chatNotice: () => chatStore().chatNotice.peek(),
    // One schedule scan as if the clock read `at` (ms); answers how many ran.
    scheduleScanAt: (at) => loadLater().then((code) => code.scanAt(at)),
    openThread: () => chatStore().openThreadId.peek(),
    contextUsage: () => chatStore().contextUsage.peek(),
    // "What was sent" for a reply the window no longer offers it on (one rewritten by a Forget).
    openSent: (messageId) => { void openSent(messageId); },
    // A reply event as the open chat's stream would fold it: promises come
    // from the chat before the app notices any itself.
    chatEvent: (event) => chatStore().memory.onEvent(event),
    proposals: () => chatStore().memory.proposals.peek().map((p) => ({ id: p.candidateId, state: p.state, error: p.error })),
    // A reply event handed to the approval card as a reply's stream hands it.
    toolEvent: (event) => toolApprovals().onEvent(event),
    messages: () => chatStore().messages.peek().map((m) => ({ id: m.id, role: m.role, finish: m.finish, tps: m.tps, chars: (m.content ?? "").length })),
    // Whether the app has taken the page's own consent subscription: a later
    // one of the same window takes its place.
    consentListening: () => consentStore().listening.peek(),
    interactiveAt: null,
    // Every engine state the page took in, in order, as "type:model".
    engineSeen: [],
  };
  effect(() => {
    const e = engineState.value;
    window.__tolvarTest.engineSeen.push(`${e.type}:${e.model ?? ""}`);
  });
  watchInteractive();
}
