import { table } from "../language.js";
import english from "../en/pictures.js";

export const picturesText = table(english, "pictures");
