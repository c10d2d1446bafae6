import { table } from "../language.js";
import english from "../en/chat-settings.js";

export const chatSettingsText = table(english, "chatSettings");
