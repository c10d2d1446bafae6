import { table } from "../language.js";
import english from "../en/model-settings.js";

export const modelSettingsText = table(english, "modelSettings");
