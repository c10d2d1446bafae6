import { table } from "../language.js";
import english from "../en/settings.js";

export const settingsText = table(english, "settings");
