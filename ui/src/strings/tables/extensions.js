import { table } from "../language.js";
import english from "../en/extensions.js";

export const extensionsText = table(english, "extensions");
