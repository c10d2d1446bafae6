import { table } from "../language.js";
import english from "../en/chat-bar.js";

export const chatBarText = table(english, "chatBar");
