import { table } from "../language.js";
import english from "../en/bring.js";

export const bringText = table(english, "bring");
