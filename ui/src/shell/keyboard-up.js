// Whether an on-screen keyboard is up. A host that reports the keyboard's
// height (the root's --keyboard-inset) is believed; without one, the
// keyboard counts as up while a text field has focus and the visual viewport
// is at least 120 pixels shorter than the tallest the window has been at
// this width (and not zoomed).
import { keyboardUp } from "../state/layout.js";

const NOT_TYPED = ["checkbox", "radio", "button", "submit", "range", "file"];

export function isEditable(el) {
  if (!el || !el.tagName) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName.toLowerCase();
  if (tag === "textarea") return true;
  return tag === "input" && !NOT_TYPED.includes(String(el.type || "text").toLowerCase());
}

export function createKeyboardTracker(win = window, doc = document, write = (up) => { keyboardUp.value = up; }) {
  let largest = 0;
  let width = win.innerWidth;
  let last = null;
  const evaluate = () => {
    const inset = doc.documentElement.style.getPropertyValue("--keyboard-inset");
    let up = false;
    if (inset !== "") up = parseFloat(inset) > 0;
    else {
      const vv = win.visualViewport;
      if (vv && isEditable(doc.activeElement)) {
        if (win.innerWidth !== width) {
          width = win.innerWidth;
          largest = 0;
        }
        largest = Math.max(largest, win.innerHeight, vv.height);
        up = (vv.scale ?? 1) <= 1.01 && largest - vv.height >= 120;
      }
    }
    if (up !== last) {
      last = up;
      write(up);
    }
    return up;
  };
  return { evaluate };
}

// Follows the keyboard for as long as the shell lives; returns the stop.
export function trackKeyboard(win = window, doc = document) {
  const { evaluate } = createKeyboardTracker(win, doc);
  const vv = win.visualViewport;
  doc.addEventListener("focusin", evaluate);
  doc.addEventListener("focusout", evaluate);
  vv?.addEventListener("resize", evaluate);
  vv?.addEventListener("scroll", evaluate);
  const observer = new MutationObserver(evaluate);
  observer.observe(doc.documentElement, { attributes: true, attributeFilter: ["style"] });
  evaluate();
  return () => {
    doc.removeEventListener("focusin", evaluate);
    doc.removeEventListener("focusout", evaluate);
    vv?.removeEventListener("resize", evaluate);
    vv?.removeEventListener("scroll", evaluate);
    observer.disconnect();
  };
}
