// Starting a new chat from anywhere: the empty conversation on "#/chat",
// with the drawer and the conversations sheet closed.
import { drawerOpen, conversationsOpen } from "../state/layout.js";
import { navigate } from "./router.js";

export function startNewChat() {
  conversationsOpen.value = false;
  drawerOpen.value = false;
  navigate("chat");
}
