// Select-all outside a text field takes the words of the dialog in front or
// of the screen, never the sidebar and the rest of the window around them;
// inside a field the field's own select-all stands.
import { isEditable } from "./keyboard-up.js";

export function keepSelectAllInside(win = window, doc = document) {
  const onKey = (event) => {
    if (String(event.key).toLowerCase() !== "a" || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    if (isEditable(event.target)) return;
    event.preventDefault();
    const dialogs = doc.querySelectorAll("[aria-modal=true]");
    const scope = dialogs[dialogs.length - 1] ?? doc.getElementById("main-region");
    if (scope) win.getSelection()?.selectAllChildren(scope);
  };
  // Before the sidebar and the screens, which keep some keys to themselves.
  win.addEventListener("keydown", onKey, true);
  return () => win.removeEventListener("keydown", onKey, true);
}
