import { table } from "../language.js";
import english from "../en/developer.js";

export const developerText = table(english, "developer");
