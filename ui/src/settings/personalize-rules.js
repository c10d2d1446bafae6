// What the personalize and permissions sections decide: the memory saving
// mode and its write, the assistant name's write, and whether the system
// lets notices through.
export const MEMORY_MODES = ["off", "ask", "auto"];

export function memoryMode(settings) {
  const saved = settings?.memorySaveMode;
  if (MEMORY_MODES.includes(saved)) return saved;
  return settings?.memoryCapture === "auto" ? "auto" : "ask";
}

// "Off" leaves the capture choice as it was, so turning saving back on
// keeps it.
export const memoryModePatch = (mode) =>
  mode === "off" ? { memorySaveMode: "off" } : { memorySaveMode: mode, memoryCapture: mode };

// Answers true when notices are blocked. `plugin` runs a framework service;
// a failure counts as blocked.
export async function noticesBlockedBySystem(plugin) {
  try {
    const granted = await plugin("plugin:notification|is_permission_granted", {});
    if (granted === true || granted === "granted") return false;
    if (granted === "denied") return true;
    const answer = await plugin("plugin:notification|request_permission", {});
    return answer !== "granted" && answer !== true;
  } catch {
    return true;
  }
}
