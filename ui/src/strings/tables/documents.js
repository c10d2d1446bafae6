import { table } from "../language.js";
import english from "../en/documents.js";

export const documentsText = table(english, "documents");
