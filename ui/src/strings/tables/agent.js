import { table } from "../language.js";
import english from "../en/agent.js";

export const agentText = table(english, "agent");
