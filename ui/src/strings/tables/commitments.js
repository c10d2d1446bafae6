import { table } from "../language.js";
import english from "../en/commitments.js";

export const commitmentText = table(english, "commitments");
