// The window-wide key handler of the shortcuts: with the shell from its
// first frame, while the palette and its sheets come with the later code.
import { openSheet } from "../components/focus.js";
import { VIEW_OF, matchBinding } from "./shortcuts.js";

// Bound keys are taken before any element sees them; their action runs only
// once the terms are accepted.
export function installShortcuts({ accepted, newChat, navigate, readAloud = () => {} }, win = window) {
  const onKey = (event) => {
    // A key field catching a combination gets every key, bound or not.
    if (event.target?.closest?.('[data-capturing="true"]')) return;
    const binding = matchBinding(event);
    if (!binding) return;
    event.preventDefault();
    event.stopPropagation();
    if (!accepted()) return;
    if (binding.id === "new-chat") newChat();
    else if (binding.id === "palette") openSheet("palette");
    else if (binding.id === "shortcuts") openSheet("shortcuts");
    else if (binding.id === "read-aloud") readAloud();
    else if (VIEW_OF[binding.id]) navigate(VIEW_OF[binding.id]);
  };
  win.addEventListener("keydown", onKey, true);
  return () => win.removeEventListener("keydown", onKey, true);
}
