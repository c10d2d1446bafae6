import { table } from "../language.js";
import english from "../en/engine-settings.js";

export const engineSettingsText = table(english, "engineSettings");
