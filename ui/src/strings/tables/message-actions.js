import { table } from "../language.js";
import english from "../en/message-actions.js";

export const messageActionsText = table(english, "messageActions");
