import { table } from "../language.js";
import english from "../en/prompts.js";

export const promptsText = table(english, "prompts");
