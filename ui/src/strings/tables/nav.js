import { table } from "../language.js";
import english from "../en/nav.js";

export const navText = table(english, "nav");
