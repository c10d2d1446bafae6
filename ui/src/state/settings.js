// The settings store: the app's settings record and what it implies for the
// page. Changes show at once and are confirmed or rolled back by the app.
//
// Overlapping updates: the page always shows the newest record the app
// confirmed with every update still in flight laid over it, so a refused
// update takes back only its own keys and never an overlapping one the app
// stored meanwhile.
import { signal, batch } from "@preact/signals";
import { call, optionalCommands } from "../ipc/client.js";
import { deviceKind } from "../platform/device.js";
import { askSlowDefault } from "../models/slow-default.js";
import { lastUnloadedModel } from "./engine.js";
import { settingsErrorText } from "../ipc/errors.js";
import { isSupportedLang, detectLanguage } from "../strings/i18n.js";
import { setLanguage } from "../strings/language.js";
import { applyTheme, applyColour, applyThemePack, applyFontSize } from "./appearance.js";
import { KEYS, read, write, remove } from "./storage.js";

export const memoryProposalMode = signal("ask");

// Hands the character's keys to its store once that store exists.
export const characterPort = { take: () => {} };

export function applyLanguage(code, chosen) {
  if (chosen) {
    write(KEYS.langChoice, code);
    write(KEYS.language, code);
  } else {
    remove(KEYS.langChoice);
    remove(KEYS.language);
  }
  return showLanguage(code);
}

// The page in the language, without storing it (its direction and words
// change together, once the language's table is in).
export function showLanguage(code) {
  return setLanguage(code);
}

// The language the main window last stored: a second window (quick ask)
// reads the settings only through it, and follows it.
export function storedLanguage() {
  const choice = read(KEYS.langChoice);
  return isSupportedLang(choice) ? choice : detectLanguage();
}

// Tells the chat's model list about a new default once that list exists.
export const chatModelsPort = { defaultChanged: () => {} };

// What the slow-default question reads and does, through the app.
function slowDefaultPort(callFn) {
  return {
    installed: async (id) => {
      const list = await callFn("models_installed");
      return (Array.isArray(list) ? list : []).find((m) => m && m.id === id) ?? null;
    },
    speedLabel: async (id) => {
      const reply = await optionalCommands.modelSpeedLabel(id, callFn).catch(() => null);
      const label = typeof reply === "string" ? reply : reply?.label;
      if (typeof label === "string" && label !== "") return label;
      const catalogue = await callFn("models_catalogue", { deviceClass: deviceKind });
      const entry = (Array.isArray(catalogue) ? catalogue : []).find((m) => m && m.id === id);
      if (!entry) return null;
      if (typeof entry.speed === "string" && entry.speed !== "") return entry.speed;
      return entry.speedGuess === "slower" ? "slow" : null;
    },
    answered: async () => (await callFn("settings_get"))?.slowDefaultAnswered ?? {},
    remember: (id, answered) => callFn("settings_set", { patch: { slowDefaultAnswered: { ...answered, [id]: true } } }),
    startSpeedTest: (id) => {
      callFn("models_bench", { id }).catch(() => {});
    },
  };
}

function applyRecord(store, record) {
  store.settings.value = record;
  const save = record.memorySaveMode;
  memoryProposalMode.value =
    save === "auto" || ((save === undefined || save === null || save === "") && record.memoryCapture === "auto") ? "auto" : "ask";
  if (["assistantCharacter", "assistantCustomName", "botStyle", "walkOnChatBox"].some((k) => k in record)) {
    characterPort.take(record);
  }
  applyTheme(record.theme);
  applyColour(record.colourPack);
  applyThemePack(record.themePack);
  applyFontSize(record.fontSize);
  if (isSupportedLang(record.language)) applyLanguage(record.language, true);
  else applyLanguage(detectLanguage(), false);
}

export function createSettingsStore(callFn = call, { ask } = {}) {
  let confirmed = null;
  const pending = new Map();
  let nextUpdate = 1;

  const store = {
    settings: signal(null),
    state: signal("idle"),
    error: signal(null),
    models: signal([]),
    version: signal(null),
    buildInfo: signal(null),
    switchNotice: signal(null),
    modelsLoaded: signal(false),
  };

  const shown = () => {
    let record = { ...confirmed };
    for (const patch of pending.values()) record = { ...record, ...patch };
    return record;
  };

  store.load = async () => {
    if (store.state.peek() !== "ready") store.state.value = "loading";
    try {
      const record = await callFn("settings_get");
      batch(() => {
        confirmed = record;
        applyRecord(store, shown());
        store.state.value = "ready";
        store.error.value = null;
      });
    } catch (error) {
      batch(() => {
        store.state.value = "failed";
        store.error.value = settingsErrorText(error);
      });
    }
  };

  store.update = async (patch) => {
    if (!confirmed) return false;
    const id = nextUpdate++;
    batch(() => {
      store.error.value = null;
      pending.set(id, patch);
      applyRecord(store, shown());
    });
    try {
      const record = await callFn("settings_set", { patch });
      batch(() => {
        pending.delete(id);
        confirmed = record;
        applyRecord(store, shown());
      });
      return true;
    } catch (error) {
      batch(() => {
        pending.delete(id);
        applyRecord(store, shown());
        store.error.value = settingsErrorText(error);
      });
      return false;
    }
  };

  let modelsSeq = 0;
  store.loadModels = async () => {
    const seq = ++modelsSeq;
    try {
      const list = await callFn("models_installed");
      const offered = (Array.isArray(list) ? list : []).filter((m) =>
        m.source === "system" ? m.systemAvailability === "ready" : m.systemAvailability === undefined || m.systemAvailability === null || m.systemAvailability === "ready",
      );
      if (seq === modelsSeq) batch(() => {
        store.models.value = offered;
        store.modelsLoaded.value = true;
      });
      return true;
    } catch (error) {
      if (seq === modelsSeq) {
        batch(() => {
          store.models.value = [];
          store.error.value = settingsErrorText(error);
        });
      }
      return false;
    }
  };

  // A null id clears the default.
  store.setDefaultModel = async (id) => {
    store.error.value = null;
    try {
      if (id === null) {
        return await store.update({ defaultModel: null });
      }
      if (!(await askSlowDefault(id, slowDefaultPort(callFn), ask))) return false;
      await callFn("models_set_default", { id });
      chatModelsPort.defaultChanged(id);
      await store.load();
      return true;
    } catch (error) {
      store.error.value = settingsErrorText(error);
      return false;
    }
  };

  // The app's notice that it switched the default model. One the person
  // dismissed, or one about the model they unloaded themselves, stays hidden.
  const dismissed = new Set();
  store.loadSwitchNotice = async () => {
    let notice = null;
    try {
      notice = await callFn("models_default_notice");
    } catch {
      notice = null;
    }
    const hidden = !notice || notice.fromId === lastUnloadedModel.peek() || dismissed.has(notice.fromId);
    store.switchNotice.value = hidden ? null : notice;
    return store.switchNotice.peek();
  };

  store.clearSwitchNotice = (fromId) => {
    if (fromId === undefined || fromId === null) {
      store.switchNotice.value = null;
      return;
    }
    dismissed.add(fromId);
    if (store.switchNotice.peek()?.fromId === fromId) store.switchNotice.value = null;
  };

  store.answerSwitchNotice = async (accept) => {
    store.error.value = null;
    try {
      await callFn("models_default_notice_answer", { accept: !!accept });
      store.switchNotice.value = null;
      if (accept) {
        await store.load();
        await store.loadModels();
      }
      return true;
    } catch (error) {
      store.error.value = settingsErrorText(error);
      return false;
    }
  };

  store.loadBuildInfo = async () => {
    try {
      const info = await callFn("build_info");
      batch(() => {
        store.buildInfo.value = { build: info.build ?? "", commit: info.commit ?? "" };
        store.version.value = typeof info.version === "string" ? info.version : store.version.peek();
      });
    } catch {
      // Left empty: shown as not available.
    }
  };
  store.loadVersion = store.loadBuildInfo;

  return store;
}

let shared = null;
export function settingsStore() {
  if (!shared) shared = createSettingsStore();
  return shared;
}

export function currentSettings() {
  return shared ? shared.settings.peek() : null;
}

// "commit abc…" or "build N · commit abc…".
export function buildLabel(info) {
  const commit = String(info?.commit ?? "").trim().slice(0, 8) || "unknown";
  const build = String(info?.build ?? "").trim();
  return build === "" || build.toLowerCase() === "unknown" ? `commit ${commit}` : `build ${build} · commit ${commit}`;
}

// Minutes after which an idle model is unloaded; 0 keeps it loaded.
export const IDLE_UNLOAD_MINUTES = [0, 5, 10, 15, 30, 60, 120, 240, 480, 1440];

// Turning web search off also turns off its unmasked mode, in one change.
export function webSearchPatch(on) {
  return on ? { webSearch: true } : { webSearch: false, webSearchUnmasked: false };
}
