import { table } from "../language.js";
import english from "../en/today.js";

export const todayText = table(english, "today");
