// The window's one memory store on the app's client: its panel is the
// shell's right panel; the Reminders tab loads itself from the ledger store.
import { effect } from "@preact/signals";
import { appClient, invoke } from "../ipc/client.js";
import { errorText } from "../ipc/errors.js";
import { memoryText, documentsText } from "../strings/tables.js";
import { onLanguageChange } from "../strings/language.js";
import { details } from "../state/layout.js";
import { engineState } from "../state/engine.js";
import { closeDetails } from "../shell/frames.jsx";
import { ledgerStore } from "../ledger/ledger-app.js";
import { createMemoryStore } from "./memory-store.js";
import { createDocumentsStore } from "./documents-store.js";
import { createImportStore } from "./import-store.js";
import { createPassageViewer } from "../chat/document-sources.js";
import { deviceKind } from "../platform/device.js";
import { memoryLink } from "../chat/side-panel-state.js";
import { copyText } from "../components/clipboard.js";
import { read as readKey, write as writeKey, remove as removeKey } from "../state/storage.js";
import { interviewText, bringText } from "../strings/tables.js";
import { createInterviewStore } from "./interview-store.js";
import { createBringStore } from "./bring-store.js";
import { createTalk } from "./interview-talk.js";
import { dictation } from "../voice/dictation.js";
import { synthesis } from "../voice/synthesis.js";
import { openMonitor } from "../voice/monitor.js";
import { noticeText } from "../voice/mic-button.jsx";
import { settingsStore } from "../state/settings.js";

let documents = null;
export function documentsStore() {
  if (!documents) {
    documents = createDocumentsStore({
      ...appClient,
      pick: (options) => invoke("plugin:dialog|open", { options }),
      importBusy: () => importStore().busy.peek(),
    }, {
      texts: () => documentsText,
      memoryTexts: () => memoryText,
      errorText: (e) => errorText(e),
      loadHome: () => memoryStore().loadHome(),
      viewer: createPassageViewer(appClient.call),
      computer: deviceKind === "computer",
    });
  }
  return documents;
}

let imports = null;
export function importStore() {
  if (!imports) {
    imports = createImportStore(appClient, {
      texts: () => documentsText,
      memoryTexts: () => memoryText,
      errorText: (e) => errorText(e),
      documents: documentsStore(),
      loadHome: () => memoryStore().loadHome(),
    });
  }
  return imports;
}

let shared = null;
export function memoryStore() {
  if (!shared) {
    shared = createMemoryStore({
      ...appClient,
      now: () => Date.now(),
      engineReady: (fn) => {
        let was = null;
        effect(() => {
          const ready = engineState.value?.type === "ready";
          if (ready && was === false) fn();
          was = ready;
        });
      },
      clearFocusedCommitment: () => { ledgerStore().focusedCommitment.value = null; },
      focusCommitment: (id) => { ledgerStore().focusedCommitment.value = id; },
      loadTab: (tab) => { if (tab === "documents") documentsStore().loadDocuments(); },
      openPassage: (documentId, passageId) => documentsStore().openPassage(documentId, passageId),
      documents: () => documentsStore().documents.peek(),
    }, {
      errorText: (e) => errorText(e),
      texts: () => memoryText,
      panel: {
        open: () => { details.value = { open: true, pinned: "memory" }; },
        close: () => closeDetails(),
      },
      focus: (el) => el.focus(),
    });
    // The proof note holds sentences made in the language it was shown in.
    onLanguageChange(() => { shared.proof.value = null; });
  }
  return shared;
}

const localStore = { get: readKey, set: writeKey, remove: removeKey };

let interview = null;
export function interviewStore() {
  if (!interview) {
    interview = createInterviewStore(appClient, {
      texts: () => interviewText,
      memoryTexts: () => memoryText,
      errorText: (e) => errorText(e),
      loadHome: () => memoryStore().loadHome(),
      memoryLink: (action) => memoryLink(action),
      openModels: () => { window.location.hash = "#/models"; },
      storage: localStore,
    });
  }
  return interview;
}

// Talk mode, created on first use and shared by every interview.
let talk = null;
export function interviewTalk() {
  if (!talk) {
    talk = createTalk({
      dictation: dictation(),
      synth: synthesis(),
      interview: interviewStore().talk,
      settings: () => settingsStore().settings.peek(),
      docLanguage: () => document.documentElement.getAttribute("lang") || "en",
      monitor: () => openMonitor().catch(() => null),
      phone: () => deviceKind === "iPhone" || deviceKind === "phone",
      doc: document,
      noticeText,
    });
  }
  return talk;
}

let bring = null;
export function bringStore() {
  if (!bring) {
    bring = createBringStore(appClient, {
      texts: () => bringText,
      memoryTexts: () => memoryText,
      errorText: (e) => errorText(e),
      loadHome: () => memoryStore().loadHome(),
      copy: (text) => copyText(text),
    });
  }
  return bring;
}
