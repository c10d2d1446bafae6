import { table } from "../language.js";
import english from "../en/dev-keys.js";

export const devKeysText = table(english, "devKeys");
