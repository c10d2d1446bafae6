import { table } from "../language.js";
import english from "../en/network.js";

export const networkText = table(english, "network");
