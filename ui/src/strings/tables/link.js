import { table } from "../language.js";
import english from "../en/link.js";

export const linkText = table(english, "link");
