import { table } from "../language.js";
import english from "../en/help-about.js";

export const helpAboutText = table(english, "helpAbout");
