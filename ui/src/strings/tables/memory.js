import { table } from "../language.js";
import english from "../en/memory.js";

export const memoryText = table(english, "memory");
