// The page's terms state and first run, wired to the app.
import { call, invoke } from "../ipc/client.js";
import { hubSetupPending } from "../models/setup-handoff.js";
import { importFailureText } from "../models/models-store.js";
import { onboardingText } from "../strings/tables/onboarding.js";
import { KEYS, read, write, remove } from "../state/storage.js";
import { startupReport, keyCondition } from "../shell/startup-report.js";
import { settingsStore } from "../state/settings.js";
import { downloadStore } from "../models/download-store.js";
import { chatStore } from "../chat/chat-app.js";
import { licenceAccepted, askLicence } from "../models/licence.js";
import { createTerms } from "./terms.js";
import { createOnboarding } from "./onboarding-store.js";

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function focusComposer() {
  requestAnimationFrame(() => document.getElementById("composer-message")?.focus());
}

// Whether the terms are accepted and the first run is out of the way: until
// then the gates hold the window and the composer does not take the focus.
export function gatesPassed() {
  return termsStore().state.peek() === "accepted" && onboardingStore().visibility.peek() === "hidden";
}

// Once the gates have gone, the composer gets the focus on one of the next
// frames (for up to a second: the screen behind may still be drawing), unless
// the person has already put it somewhere that means something. A single try
// lost the focus whenever the field was not there or still inert at that frame.
export function focusComposerAfterGates({ doc = document, frame = (f) => requestAnimationFrame(f), now = () => Date.now(), limit = 1000 } = {}) {
  const start = now();
  const step = () => {
    const active = doc.activeElement;
    const field = doc.getElementById("composer-message");
    if (field && active === field) return;
    const nowhere = !active || active === doc.body || active === doc.documentElement || !active.isConnected
      || !!active.closest?.("[data-testid=onboarding], [data-testid=terms-gate], [data-testid=chat-no-model], [data-testid=chat-no-model-line]");
    if (!nowhere) return;
    if (field && !field.disabled) field.focus();
    if ((field && doc.activeElement === field) || now() - start >= limit) return;
    frame(step);
  };
  frame(step);
}

let terms = null;
export function termsStore() {
  if (!terms) {
    terms = createTerms({
      call, wait, setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (h) => clearTimeout(h),
      keyTrouble: () => keyCondition(startupReport.peek()) !== null, texts: () => onboardingText,
    });
  }
  return terms;
}

function slowPort() {
  return {
    installed: async (id) => (await call("models_installed", {})).find((m) => m.id === id) ?? null,
    speedLabel: async (id) => (await call("model_speed_label", { modelId: id }))?.label ?? null,
    answered: async () => (await call("settings_get", {}))?.slowDefaultAnswered ?? {},
    remember: (id, answered) => call("settings_set", { patch: { slowDefaultAnswered: { ...answered, [id]: true } } }),
    startSpeedTest: (id) => call("models_bench", { id }).catch(() => {}),
  };
}

let onboarding = null;
export function onboardingStore() {
  if (!onboarding) {
    onboarding = createOnboarding({
      call, wait, downloads: downloadStore(),
      storage: { get: () => read(KEYS.setupModel), set: (id) => write(KEYS.setupModel, id), remove: () => remove(KEYS.setupModel) },
      startupStarting: () => !!startupReport.peek()?.starting,
      navigate: (hash) => { window.location.hash = hash; },
      focusComposer,
      refreshPickers: () => {
        settingsStore().load();
        settingsStore().loadModels();
        chatStore().refreshModelsAndAssistants();
      },
      slowPort: slowPort(),
      licenceAccepted, askLicence,
      pickModelFiles: () => invoke("plugin:dialog|open", {
        options: { title: onboardingText.importTitle, multiple: true, filters: [{ name: "GGUF", extensions: ["gguf"] }] },
      }),
      errorText: (error) => importFailureText(error),
      hubHandoff: () => { hubSetupPending.value = true; },
    }, () => onboardingText);
  }
  return onboarding;
}
