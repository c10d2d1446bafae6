import { table } from "../language.js";
import english from "../en/compare.js";

export const compareText = table(english, "compare");
