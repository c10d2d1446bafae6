import { table } from "../language.js";
import english from "../en/palette.js";

export const paletteText = table(english, "palette");
