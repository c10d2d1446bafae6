import { table } from "../language.js";
import english from "../en/quick-ask.js";

export const quickAskText = table(english, "quickAsk");
