// The window's read-aloud store, on its synthesis service and settings.
import { settingsStore } from "../state/settings.js";
import { currentLanguage } from "../strings/language.js";
import { voiceText } from "../strings/tables/voice.js";
import { synthesis } from "./synthesis.js";
import { createReadAloud } from "./read-aloud.js";

let shared = null;
export function readAloud() {
  if (!shared) {
    shared = createReadAloud(synthesis(), {
      settings: () => settingsStore().settings.peek(),
      uiLanguage: () => (typeof document !== "undefined" && document.documentElement.getAttribute("lang")) || currentLanguage() || "en",
      words: { get codeBlock() { return voiceText.codeBlock; }, get formula() { return voiceText.formula; } },
    });
  }
  return shared;
}
