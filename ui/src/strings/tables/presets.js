import { table } from "../language.js";
import english from "../en/presets.js";

export const presetText = table(english, "presets");
