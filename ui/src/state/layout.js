// The window's layout class, shared with the screens; the page's set-up
// feeds it and the shell acts on its changes.
import { signal } from "@preact/signals";

export const layout = signal({ width: "desktop", chrome: "rail", coarse: false, compact: false, portraitTouch: false });

// Written only when the combination that the shell acts on changed.
export function feedLayout(next) {
  const prev = layout.peek();
  if (prev.width !== next.width || prev.chrome !== next.chrome || prev.coarse !== next.coarse || prev.compact !== next.compact) {
    layout.value = next;
    return true;
  }
  return false;
}

export const railCollapsed = signal(false);
export const drawerOpen = signal(false);
export const conversationsOpen = signal(false);
export const chatMenuOpen = signal(false);
export const keyboardUp = signal(false);
export const screenBarCollapsed = signal(false);
export const details = signal({ open: false, pinned: null });
export const detailsSuppressed = signal(false);
// A screen whose editor takes the panel's place opens that editor from the
// details button instead; the screen registers how while it is shown.
export const detailsOpeners = {};
