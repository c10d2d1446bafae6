import { table } from "../language.js";
import english from "../en/errors.js";

export const errorsText = table(english, "errors");
