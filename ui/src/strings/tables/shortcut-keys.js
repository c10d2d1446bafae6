import { table } from "../language.js";
import english from "../en/shortcut-keys.js";

export const shortcutKeysText = table(english, "shortcutKeys");
