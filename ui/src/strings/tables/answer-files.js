import { table } from "../language.js";
import english from "../en/answer-files.js";

export const answerFilesText = table(english, "answerFiles");
