import { table } from "../language.js";
import english from "../en/support.js";

export const supportText = table(english, "support");
