// Interface preferences kept only in this web view.
import { signal } from "@preact/signals";
import { KEYS, readChoice, readFlag, write } from "./storage.js";

// A choice with a root mark carries it from the start, so the style sheet
// reads the stored value on a reload, not only after the setter ran.
function choicePref(key, choices, fallback, attribute) {
  const s = signal(readChoice(key, choices, fallback));
  const mark = (v) => {
    if (attribute && typeof document !== "undefined") document.documentElement.setAttribute(attribute, v);
  };
  mark(s.peek());
  const set = (value) => {
    const v = choices.includes(value) ? value : fallback;
    s.value = v;
    write(key, v);
    mark(v);
  };
  return [s, set];
}

function flagPref(key, fallback) {
  const s = signal(readFlag(key, fallback));
  const set = (value) => {
    s.value = !!value;
    write(key, value ? "true" : "false");
  };
  return [s, set];
}

export const [chatFont, setChatFont] = choicePref(KEYS.chatFont, ["source", "system", "serif"], "source", "data-chat-font");
export const [readingDensity, setReadingDensity] = choicePref(
  KEYS.readingDensity, ["compact", "comfortable", "relaxed"], "comfortable", "data-reading-density");
export const [responseAnimation, setResponseAnimation] = choicePref(
  KEYS.responseAnimation, ["smooth", "line", "instant"], "smooth", "data-response-animation");
export const [startScreen, setStartScreen] = choicePref(KEYS.startScreen, ["chat", "today"], "chat");
export const [telemetryHud, setTelemetryHud] = flagPref(KEYS.telemetryHud, false);
export const [telemetryHudExpanded, setTelemetryHudExpanded] = flagPref(KEYS.telemetryHudExpanded, true);
export const [showLargerModels, setShowLargerModels] = flagPref(KEYS.showLargerModels, false);
export const [thermalGuard, setThermalGuard] = flagPref(KEYS.thermalGuard, true);
// Due reminders alert from the first start, as they did before each kind
// had its own switch; the other kinds wait until chosen.
export const [notifReminders, setNotifReminders] = flagPref(KEYS.notifReminders, true);
export const [notifSchedules, setNotifSchedules] = flagPref(KEYS.notifSchedules, false);
export const [notifDownloads, setNotifDownloads] = flagPref(KEYS.notifDownloads, false);
export const [permCamera, setPermCamera] = flagPref(KEYS.permCamera, false);
export const [permMicrophone, setPermMicrophone] = flagPref(KEYS.permMicrophone, false);

export function resetReading() {
  setChatFont("source");
  setReadingDensity("comfortable");
  setResponseAnimation("smooth");
}
