import { table } from "../language.js";
import english from "../en/performance.js";

export const performanceText = table(english, "performance");
