import { table } from "../language.js";
import english from "../en/reset.js";

export const resetText = table(english, "reset");
