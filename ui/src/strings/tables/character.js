import { table } from "../language.js";
import english from "../en/character.js";

export const characterText = table(english, "character");
