import { table } from "../language.js";
import english from "../en/schedules.js";

export const schedulesText = table(english, "schedules");
