// The Memory screen's "More" menu and the paused-interview banner: the ways
// into the interview and the bring sheet. The menu closes on Escape, on a
// press outside it and after any choice.
import { useEffect, useRef } from "preact/hooks";
import { signal } from "@preact/signals";
import { Button } from "../components/controls.jsx";
import { menuKeys } from "../components/focus.js";
import { memoryText as mt } from "../strings/tables/memory.js";
import { interviewText as it } from "../strings/tables/interview.js";
import { bringText as bt } from "../strings/tables/bring.js";
import { interviewStore, bringStore } from "./interview-app.js";

const menuOpen = signal(false);

export const interviewLabel = (iv) => (iv.paused.value || iv.resume.value ? it.resumeLeftOff : it.getToKnow);
export function startInterview() {
  interviewStore().open("memory");
}

export function MoreMenu({ s }) {
  const iv = interviewStore();
  const open = menuOpen.value;
  const first = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    first.current?.focus();
    const press = (e) => { if (!e.target.closest?.(".memory-more")) menuOpen.value = false; };
    document.addEventListener("pointerdown", press);
    return () => document.removeEventListener("pointerdown", press);
  }, [open]);
  const choose = (fn) => () => {
    menuOpen.value = false;
    // The sheet a choice opens gives the focus back to the menu's button.
    document.getElementById("memory-more-btn")?.focus();
    fn();
  };
  const keys = menuKeys(() => { menuOpen.value = false; }, () => document.getElementById("memory-more-btn")?.focus());
  return (
    <span class="memory-more memory-row-menu-anchor">
      <Button id="memory-more-btn" aria-haspopup="menu" aria-expanded={open ? "true" : "false"} data-testid="memory-more"
        onClick={() => { menuOpen.value = !menuOpen.peek(); }}>{mt.more}</Button>
      {open ? (
        <div role="menu" class="memory-row-menu" aria-label={mt.more} data-testid="memory-more-menu" onKeyDown={keys}>
          <button type="button" role="menuitem" ref={first} data-testid="memory-more-interview" disabled={iv.state.value.status !== "closed"}
            onClick={choose(startInterview)}>{interviewLabel(iv)}</button>
          {s.memoryTab.value === "documents" ? null : (
            <button type="button" role="menuitem" data-testid="memory-more-documents" onClick={choose(() => s.selectTab("documents"))}>{mt.addDocument}</button>
          )}
          <button type="button" role="menuitem" data-testid="memory-more-bring" onClick={choose(() => bringStore().open())}>{bt.menuItem}</button>
        </div>
      ) : null}
    </span>
  );
}

export function PausedBanner() {
  const iv = interviewStore();
  if (!iv.paused.value || iv.state.value.status !== "closed") return null;
  return (
    <div class="banner" role="status" data-testid="interview-paused-banner">
      {it.pausedBanner} <Button small data-testid="interview-paused-resume" onClick={startInterview}>{it.resume}</Button>
      <button type="button" class="icon-btn" aria-label={it.dismissBanner} data-testid="interview-paused-dismiss"
        onClick={() => { iv.paused.value = false; }}>×</button>
    </div>
  );
}

// The empty screen's two quiet ways in.
export function EmptyLinks() {
  const iv = interviewStore();
  return (
    <p class="memory-empty-links">
      <Button kind="quiet" data-testid="memory-empty-interview" onClick={startInterview}>{interviewLabel(iv)}</Button>
      <Button kind="quiet" data-testid="memory-empty-bring" onClick={() => bringStore().open()}>{bt.emptyLink}</Button>
    </p>
  );
}
