import { table } from "../language.js";
import english from "../en/consent.js";

export const consentText = table(english, "consent");
