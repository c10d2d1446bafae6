import { table } from "../language.js";
import english from "../en/assistants.js";

export const assistantsText = table(english, "assistants");
