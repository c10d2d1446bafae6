import { table } from "../language.js";
import english from "../en/skills.js";

export const skillsText = table(english, "skills");
