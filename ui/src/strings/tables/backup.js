import { table } from "../language.js";
import english from "../en/backup.js";

export const backupText = table(english, "backup");
