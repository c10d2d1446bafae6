import { table } from "../language.js";
import english from "../en/tools.js";

export const toolsText = table(english, "tools");
