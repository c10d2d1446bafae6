import { table } from "../language.js";
import english from "../en/document-sources.js";

export const documentSourcesText = table(english, "documentSources");
