// Entry of the front-end bundle: the page's one-time set-up (input marks,
// layout classes, autofocus) and the mount of the app or quick ask.
import { render } from "preact";
import { signal } from "@preact/signals";
import { deviceKind, isIOS, widthClass, heightClass, chromeFor } from "./platform/device.js";
import { AppRoot } from "./app/root.jsx";
import { QuickAsk } from "./quick-ask/quick-ask.jsx";
import { reportStartupSmoke } from "./app/startup-smoke.js";
import { call } from "./ipc/client.js";
import "./styles.css";

const root = document.documentElement;

// The window's layout class, shared with the screens.
export const layout = signal({ width: "desktop", chrome: "rail", coarse: false, compact: false, portraitTouch: false });

root.setAttribute("data-input", deviceKind === "computer" ? "pointer" : "touch");
if (isIOS) root.setAttribute("data-system-text", "ios");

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
  const prev = layout.peek();
  const compact = height === "compact";
  if (prev.width !== width || prev.chrome !== chrome || prev.coarse !== coarse || prev.compact !== compact) {
    layout.value = { width, chrome, coarse, compact, portraitTouch };
  }
}
applyLayout();
window.addEventListener("resize", applyLayout);
window.addEventListener("orientationchange", applyLayout);
if (coarseQuery && coarseQuery.addEventListener) coarseQuery.addEventListener("change", applyLayout);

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

const mount = document.getElementById("root");
if (mount) {
  const quickAsk = new URLSearchParams(window.location.search).has("quick-ask");
  render(quickAsk ? <QuickAsk /> : <AppRoot />, mount);
  if (!quickAsk) reportStartupSmoke(call);
}
