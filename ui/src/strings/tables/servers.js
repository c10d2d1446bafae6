import { table } from "../language.js";
import english from "../en/servers.js";

export const serversText = table(english, "servers");
