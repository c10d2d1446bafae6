import { table } from "../language.js";
import english from "../en/people.js";

export const peopleText = table(english, "people");
