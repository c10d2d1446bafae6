import { table } from "../language.js";
import english from "../en/interview.js";

export const interviewText = table(english, "interview");
