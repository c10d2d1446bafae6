// The one module that touches the web view's local storage: the catalogue
// of every key the front end keeps (all begin with "tolvar."), reads that
// give the default when a key is absent or storage fails, writes whose
// failure is dropped, and the tie of this storage to the install's data id.
export const KEYS = {
  theme: "tolvar.theme",
  colour: "tolvar.colour",
  pack: "tolvar.pack",
  fontSize: "tolvar.fontSize",
  langChoice: "tolvar.langChoice",
  language: "tolvar.language",
  dataId: "tolvar.dataId",
  detailedDiagnostics: "tolvar.detailedDiagnostics",
  startScreen: "tolvar.startScreen",
  lastThread: "tolvar.lastThread",
  chatFont: "tolvar.chat.fontChoice",
  readingDensity: "tolvar.chat.readingDensity",
  responseAnimation: "tolvar.chat.responseAnimation",
  telemetryHud: "tolvar.chat.telemetryHud",
  telemetryHudExpanded: "tolvar.chat.telemetryHudExpanded",
  thermalGuard: "tolvar.perf.thermalGuard",
  perfStats: "tolvar.perf.stats.v1",
  notifReminders: "tolvar.notif.reminders",
  notifSchedules: "tolvar.notif.schedules",
  notifDownloads: "tolvar.notif.downloads",
  permCamera: "tolvar.perm.camera",
  permMicrophone: "tolvar.perm.microphone",
  todayPrivacySeen: "tolvar.today.privacySeen",
  todayStartHidden: "tolvar.today.startHidden",
  interviewTopics: "tolvar.interview.selectedTopics",
  interviewResume: "tolvar.interview.resumeState",
  setupModel: "tolvar.setupModel",
  showLargerModels: "tolvar.models.showLargerModels",
  modelDisplayNames: "tolvar.modelDisplayNames",
  licencesAccepted: "tolvar.models.termsAccepted",
  // Per model: the key is followed by the model id.
  modelBackend: "tolvar.models.backend.",
  modelEngine: "tolvar.models.engine.",
  modelSpeedRuns: "tolvar.models.speedRuns.",
  quickPrompts: "tolvar.quickPrompts",
  botCharacter: "tolvar.bot.character",
  botCustomName: "tolvar.bot.customName",
  botStyle: "tolvar.bot.style",
  botWalk: "tolvar.bot.walkOnChatBox",
  botPinnedX: "tolvar.bot.pinnedComposerX",
  pausedClients: "tolvar.link.pausedClients",
};

export const PREFIX = "tolvar.";

function store() {
  try {
    return typeof window !== "undefined" && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

function sessionStore() {
  try {
    return typeof window !== "undefined" && window.sessionStorage ? window.sessionStorage : null;
  } catch {
    return null;
  }
}

// After an erase nothing of the old data may stay in the web view.
export function clearAllStorage() {
  for (const s of [store(), sessionStore()]) {
    try {
      if (s) s.clear();
    } catch {
      // Storage the page cannot reach holds nothing it wrote.
    }
  }
}

export function read(key, storage = store()) {
  try {
    const value = storage ? storage.getItem(key) : null;
    return value === null || value === undefined ? null : String(value);
  } catch {
    return null;
  }
}

export function write(key, value, storage = store()) {
  try {
    if (storage) storage.setItem(key, String(value));
  } catch {
    // Full or blocked storage never stops the page.
  }
}

// As write, answering whether the value was stored.
export function writeChecked(key, value, storage = store()) {
  try {
    if (!storage) return false;
    storage.setItem(key, String(value));
    return true;
  } catch {
    return false;
  }
}

export function remove(key, storage = store()) {
  try {
    if (storage) storage.removeItem(key);
  } catch {
    // As above.
  }
}

// A value from a fixed list, else the default.
export function readChoice(key, choices, fallback, storage = store()) {
  const value = read(key, storage);
  return choices.includes(value) ? value : fallback;
}

// "true" and "false" only; anything else is the default.
export function readFlag(key, fallback, storage = store()) {
  const value = read(key, storage);
  return value === "true" ? true : value === "false" ? false : fallback;
}

// Ties local storage to the install: a different data id means the app's
// data was erased or replaced since this storage was written, so every
// "tolvar." key goes and the page starts again once.
// Answers "tied", "cleared" or "unknown".
export async function tieToDataId(readId, { storage = store(), session = sessionStore(), reload = () => {} } = {}) {
  if (!storage) return "unknown";
  let id;
  try {
    id = await readId();
  } catch {
    return "unknown";
  }
  if (typeof id !== "string" || id === "") return "unknown";
  const kept = read(KEYS.dataId, storage);
  if (kept === id) return "tied";
  if (kept === null) {
    write(KEYS.dataId, id, storage);
    return "tied";
  }
  try {
    const names = [];
    for (let i = 0; i < storage.length; i += 1) {
      const name = storage.key(i);
      if (typeof name === "string" && name.startsWith(PREFIX)) names.push(name);
    }
    for (const name of names) storage.removeItem(name);
  } catch {
    // What could not be listed stays; the new id is still written.
  }
  write(KEYS.dataId, id, storage);
  try {
    if (session) session.clear();
  } catch {
    // Nothing is kept there by the page itself.
  }
  reload();
  return "cleared";
}
