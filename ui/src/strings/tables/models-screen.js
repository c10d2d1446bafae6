import { table } from "../language.js";
import english from "../en/models-screen.js";

export const modelsScreenText = table(english, "modelsScreen");
