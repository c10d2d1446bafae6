import { table } from "../language.js";
import english from "../en/threads.js";

export const threadText = table(english, "threads");
