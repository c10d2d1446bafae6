// Starting a new chat from anywhere: the empty conversation on "#/chat",
// with the drawer and the conversations sheet closed, and the keyboard in
// its composer.
import { drawerOpen, conversationsOpen } from "../state/layout.js";
import { openNewChat } from "../chat/chat-app.js";

// The field that had the keys (a list's type-ahead, a rename, the tag
// editor) lets go at once, so no key meant for the new chat reaches it.
// The composer takes them from the next frame, once it holds the new
// chat's draft (a key it took before would be kept as the old chat's),
// as soon as it is drawn and not inert, for up to a second (another
// screen may still be giving way to the chat).
export function focusNewComposer({ doc = document, frame = (f) => requestAnimationFrame(f), now = () => Date.now(), limit = 1000 } = {}) {
  const before = doc.activeElement;
  if (before && before !== doc.body && before !== doc.documentElement) before.blur?.();
  const start = now();
  const step = () => {
    const field = doc.getElementById("composer-message");
    if (field && !field.disabled && !field.closest("[inert]") && doc.activeElement !== field) field.focus();
    if (field && doc.activeElement === field) return;
    if (now() - start < limit) frame(step);
  };
  frame(step);
}

export function startNewChat() {
  conversationsOpen.value = false;
  drawerOpen.value = false;
  openNewChat();
  focusNewComposer();
}

export function startTemporaryChat() {
  conversationsOpen.value = false;
  drawerOpen.value = false;
  openNewChat({ temporary: true });
  focusNewComposer();
}
