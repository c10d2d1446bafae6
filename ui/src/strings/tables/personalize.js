import { table } from "../language.js";
import english from "../en/personalize.js";

export const personalizeText = table(english, "personalize");
