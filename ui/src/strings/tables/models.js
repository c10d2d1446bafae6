import { table } from "../language.js";
import english from "../en/models.js";

export const modelsText = table(english, "models");
