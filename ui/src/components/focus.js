// Focus rules shared by every dialog, gate and sheet: the one overlay-sheet
// slot, the focus ring, counted inert holds, focus by id and a focus given
// back on the next frame.
import { signal } from "@preact/signals";

export const overlay = signal("none");
let remembered = null;

function focusable(el) {
  return !!el && typeof el.focus === "function";
}

export function openSheet(name, doc = document) {
  if (overlay.peek() === name) {
    closeSheet(true, doc);
    return;
  }
  if (overlay.peek() === "none") {
    const active = doc.activeElement;
    remembered = active && active !== doc.body ? active : null;
  }
  overlay.value = name;
}

export function closeSheet(restore = true, doc = document) {
  if (overlay.peek() === "none") {
    remembered = null;
    return;
  }
  overlay.value = "none";
  const target = remembered;
  remembered = null;
  if (!restore) return;
  if (target && target.isConnected && focusable(target)) target.focus({ preventScroll: true });
  else doc.getElementById("main-region")?.focus({ preventScroll: true });
}

export function focusById(id, doc = document) {
  const el = doc.getElementById(id);
  if (!el) return false;
  el.focus();
  return true;
}

// Holds the focus on the first of these ids that is on the page until the
// person acts: a screen drawn again after the focus moved (an item left,
// then its list and its phase settle, as late as its reads answer) can
// replace the focused element or not have drawn the fallback yet, and the
// focus drops to the body or stays on the leaving element. No time bound:
// a read that answers late on a loaded machine redraws the screen as late.
// It ends when a key or a pointer is pressed, when the focus is on anything
// else, or when the returned stop is called (the screen leaves).
export function keepFocus(ids, { doc = document, frame = (f) => requestAnimationFrame(f) } = {}) {
  const from = doc.activeElement;
  let ended = false;
  const end = () => {
    ended = true;
    doc.removeEventListener?.("pointerdown", end, true);
    doc.removeEventListener?.("keydown", end, true);
  };
  doc.addEventListener?.("pointerdown", end, true);
  doc.addEventListener?.("keydown", end, true);
  const check = () => {
    if (ended) return;
    const active = doc.activeElement;
    // An element drawn out of the page can stay the active one for a while.
    const unplaced = !active || active === doc.body || active.isConnected === false ||
      (active === from && !ids.includes(active.id));
    if (!unplaced && !ids.includes(active.id)) return end();
    if (unplaced) ids.some((id) => focusById(id, doc));
    frame(check);
  };
  frame(check);
  return end;
}

// Gives the focus to target() on the next frame, once it is drawn again,
// only if the focus is nowhere by then (on the body, on an element drawn
// out of the page, or on one gone inert, which the page keeps as the active
// one past that frame) or still on `from`, the control whose press asked for
// the move: on a loaded machine that frame can come after a menu or an
// editor opened since has focused its field, or after a click elsewhere, and
// a late move would take the focus from there.
export function focusWhenFree(target, { doc = document, frame = (f) => requestAnimationFrame(f), from = null, preventScroll = false } = {}) {
  frame(() => {
    const at = doc.activeElement;
    const free = !at || at === doc.body || at === doc.documentElement || at.isConnected === false ||
      !!at.closest?.("[inert]") || (!!from && at === from);
    if (free) target()?.focus(preventScroll ? { preventScroll } : undefined);
  });
}

// The next index of a focus ring; null when there is nothing to step to.
export function ringStep(index, count, backwards) {
  if (count <= 0) return null;
  if (index < 0) return backwards ? count - 1 : 0;
  return backwards ? (index - 1 + count) % count : (index + 1) % count;
}

const FOCUSABLE = "button:not([disabled]):not([aria-disabled=true]), textarea:not([disabled]), input:not([disabled]), a[href], select:not([disabled]), [tabindex]:not([tabindex='-1'])";

// Keeps Tab inside container: from outside the ring, or past either end,
// focus wraps; elsewhere Tab moves as usual.
export function trapTab(event, container, selector = FOCUSABLE) {
  if (event.key !== "Tab" || !container) return;
  const items = [...container.querySelectorAll(selector)].filter((el) => !el.closest("[inert]"));
  const index = items.indexOf(container.ownerDocument.activeElement);
  const atEdge = index < 0 || (event.shiftKey ? index === 0 : index === items.length - 1);
  if (!atEdge) return;
  const next = ringStep(index, items.length, event.shiftKey);
  event.preventDefault();
  if (next !== null) items[next].focus();
}

// Counted inert holds: the first holder sets the attribute, the last
// release removes it, and only where a hold set it.
const holds = new Map();
let guard = null;

function watch(doc) {
  if (guard || typeof MutationObserver === "undefined") return;
  guard = new MutationObserver((records) => {
    for (const r of records) {
      if (holds.has(r.target) && !r.target.hasAttribute("inert")) r.target.setAttribute("inert", "");
    }
  });
  guard.observe(doc.documentElement, { attributes: true, attributeFilter: ["inert"], subtree: true });
}

export function inertBackground(selector = "main, nav, header, aside", doc = document) {
  const held = [...doc.querySelectorAll(selector)];
  for (const el of held) {
    const hold = holds.get(el);
    if (hold) hold.count += 1;
    else {
      const had = el.hasAttribute("inert");
      if (!had) el.setAttribute("inert", "");
      holds.set(el, { count: 1, added: !had });
    }
  }
  watch(doc);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    for (const el of held) {
      const hold = holds.get(el);
      if (!hold) continue;
      hold.count -= 1;
      if (hold.count > 0) continue;
      holds.delete(el);
      if (hold.added) el.removeAttribute("inert");
    }
    if (holds.size === 0 && guard) {
      guard.disconnect();
      guard = null;
    }
  };
}

// Radio inputs sharing a name: arrows move through them, wrapping round.
export function radioArrows(event, doc = document) {
  const target = event.target;
  if (!target || target.type !== "radio" || !target.name) return;
  const forward = event.key === "ArrowDown" || event.key === "ArrowRight";
  const backward = event.key === "ArrowUp" || event.key === "ArrowLeft";
  if (!forward && !backward) return;
  const all = [...doc.querySelectorAll(`input[type="radio"]`)].filter((el) => el.name === target.name);
  const next = ringStep(all.indexOf(target), all.length, backward);
  event.preventDefault();
  if (next !== null) all[next].focus();
}

// A menu of buttons: the arrows move round its enabled items, Escape closes
// it and hands the focus back through `back`.
export function menuKeys(close, back) {
  return (e) => {
    const items = [...e.currentTarget.querySelectorAll("[role^=menuitem]:not([disabled])")];
    const i = items.indexOf(document.activeElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      items[(i + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
      back();
    }
  };
}

// Makes everything but el (and the elements that hold it) inert, for a
// dialog drawn inside the page rather than over it; answers the release.
export function inertOutside(el) {
  const marked = [];
  for (let node = el; node && node.parentElement && node !== node.ownerDocument.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      marked.push(sibling);
    }
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    for (const sibling of marked) sibling.removeAttribute("inert");
  };
}

const typedInto = (el) => !!el && (el.isContentEditable || el.tagName === "TEXTAREA" ||
  (el.tagName === "INPUT" && !["button", "checkbox", "radio", "range", "submit", "reset", "file", "color"].includes(el.type)));

// Resolves at once when no text field has the focus, else once the person
// has pressed no key for `quiet` ms or left the field: a window that opens
// on its own waits for it, so it never takes the keys of words being typed.
export function typingPause(quiet, { doc = document, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  if (!typedInto(doc.activeElement)) return Promise.resolve();
  return new Promise((resolve) => {
    let timer = null;
    const done = () => {
      clearTimer(timer);
      doc.removeEventListener("keydown", arm, true);
      doc.removeEventListener("focusout", done, true);
      resolve();
    };
    function arm() {
      clearTimer(timer);
      timer = setTimer(done, quiet);
    }
    doc.addEventListener("keydown", arm, true);
    doc.addEventListener("focusout", done, true);
    arm();
  });
}
