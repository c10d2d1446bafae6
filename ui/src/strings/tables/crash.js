import { table } from "../language.js";
import english from "../en/crash.js";

export const crashText = table(english, "crash");
