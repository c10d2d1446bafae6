// Keyboard-aware scrolling for sheets with text fields on touch devices:
// the focused field and the sheet's primary action stay in view above an
// on-screen keyboard. Layout settles in two steps after a keyboard moves, so
// every trigger acts twice, 60 ms and 220 ms later; a new trigger restarts
// both.
const FIELD = "input, textarea, select";
const PRIMARY_TEST_IDS = ["support-review", "support-send", "feedback-review", "feedback-save", "settings-wipe-yes", "wipe-confirm", "remember-submit"];
export const PRIMARY_ACTION = ["[data-keyboard-primary]", ...PRIMARY_TEST_IDS.map((id) => `[data-testid="${id}"]`), "button[type=submit]", "input[type=submit]"].join(", ");
const DELAYS = [60, 220];

// The action is brought up only when it is hidden under the keyboard and it
// fits on screen together with the field.
export function revealsAction(fieldTop, actionBottom, visibleHeight) {
  return actionBottom > visibleHeight - 8 && actionBottom - fieldTop <= visibleHeight - 16;
}

// How much of the window a keyboard covers (0 without one).
export function keyboardInset(win) {
  const vv = win.visualViewport;
  if (!vv) return 0;
  return Math.max(0, Math.round(win.innerHeight - vv.height - vv.offsetTop));
}

// The root's visual-viewport properties, set while a keyboard is up.
export function keepViewportProperties(win, root) {
  const vv = win.visualViewport;
  const inset = keyboardInset(win);
  const names = ["--vv-top", "--vv-height", "--vv-safe-bottom", "--vv-keyboard-inset"];
  if (!vv || inset <= 0) {
    for (const name of names) root.style.removeProperty(name);
    return;
  }
  root.style.setProperty("--vv-top", `${Math.round(vv.offsetTop)}px`);
  root.style.setProperty("--vv-height", `${Math.round(vv.height)}px`);
  root.style.setProperty("--vv-safe-bottom", "0px");
  root.style.setProperty("--vv-keyboard-inset", `${inset}px`);
}

// Starts watching container; returns the stop function.
export function keyboardAwareScrolling(container, { win = window, doc = document, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let timers = [];
  const focusedField = () => {
    const active = doc.activeElement;
    return active && container.contains(active) && active.matches?.(FIELD) ? active : null;
  };
  const act = () => {
    const field = focusedField();
    if (!field) return;
    field.scrollIntoView({ block: "nearest" });
    const action = container.querySelector(PRIMARY_ACTION);
    if (!action) return;
    const visible = win.visualViewport ? win.visualViewport.height : win.innerHeight;
    if (revealsAction(field.getBoundingClientRect().top, action.getBoundingClientRect().bottom, visible)) {
      action.scrollIntoView({ block: "end" });
    }
  };
  const trigger = () => {
    for (const t of timers) clearTimer(t);
    timers = DELAYS.map((ms) => setTimer(act, ms));
  };
  const onFocus = (event) => {
    if (event.target?.matches?.(FIELD)) trigger();
  };
  const onViewport = () => {
    keepViewportProperties(win, doc.documentElement);
    if (keyboardInset(win) > 0) trigger();
  };
  const observer = typeof MutationObserver === "undefined" ? null : new MutationObserver((records) => {
    if (records.some((r) => r.target.getAttribute?.("data-keyboard") === "up")) trigger();
  });

  container.addEventListener("focusin", onFocus);
  win.addEventListener("resize", trigger);
  win.visualViewport?.addEventListener("resize", onViewport);
  win.visualViewport?.addEventListener("scroll", onViewport);
  observer?.observe(doc.documentElement, { attributes: true, attributeFilter: ["data-keyboard"], subtree: true });
  return () => {
    for (const t of timers) clearTimer(t);
    timers = [];
    container.removeEventListener("focusin", onFocus);
    win.removeEventListener("resize", trigger);
    win.visualViewport?.removeEventListener("resize", onViewport);
    win.visualViewport?.removeEventListener("scroll", onViewport);
    observer?.disconnect();
  };
}
