import { table } from "../language.js";
import english from "../en/side-panel.js";

export const sidePanelText = table(english, "sidePanel");
