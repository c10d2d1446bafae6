import { table } from "../language.js";
import english from "../en/proposals.js";

export const proposalText = table(english, "proposals");
