import { table } from "../language.js";
import english from "../en/app-lock.js";

export const appLockText = table(english, "appLock");
