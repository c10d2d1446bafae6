import { table } from "../language.js";
import english from "../en/voice.js";

export const voiceText = table(english, "voice");
