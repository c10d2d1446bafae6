// What a test build offers the end-to-end tests on window.__tolvarTest. A
// release bundle holds none of it.
import { settingsStore } from "./state/settings.js";
import { report } from "./platform/diagnostics.js";
import { failNextDraw } from "./shell/screens.jsx";
import { currentLanguage } from "./strings/language.js";
import { deviceKind } from "./platform/device.js";

export function installTestHooks() {
  window.__tolvarTest = {
    updateSettings: (patch) => settingsStore().update(patch),
    settingsError: () => settingsStore().error.peek(),
    diagnosticsReport: (lines = []) => report(lines, {}, { deviceKind, language: currentLanguage() }),
    throwOnceInScreen: () => failNextDraw(),
  };
}
