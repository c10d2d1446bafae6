// Starting a new chat from anywhere: the empty conversation on "#/chat",
// with the drawer and the conversations sheet closed.
import { drawerOpen, conversationsOpen } from "../state/layout.js";
import { openNewChat } from "../chat/chat-app.js";

export function startNewChat() {
  conversationsOpen.value = false;
  drawerOpen.value = false;
  openNewChat();
}

export function startTemporaryChat() {
  conversationsOpen.value = false;
  drawerOpen.value = false;
  openNewChat({ temporary: true });
}
