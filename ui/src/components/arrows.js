// The arrow of a Back button, pointing back along the page's reading
// direction. Arrow characters, unlike brackets and angle quotes, are not
// mirrored by the text direction, so right to left takes the other one.
// Read while drawing, it redraws its button when the language changes.
import { currentLanguage } from "../strings/language.js";
import { direction } from "../strings/i18n.js";

export const backArrow = () => (direction(currentLanguage()) === "rtl" ? "→" : "←");
