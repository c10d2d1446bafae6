import { table } from "../language.js";
import english from "../en/chat.js";

export const chatText = table(english, "chat");
