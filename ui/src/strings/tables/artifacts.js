import { table } from "../language.js";
import english from "../en/artifacts.js";

export const artifactsText = table(english, "artifacts");
