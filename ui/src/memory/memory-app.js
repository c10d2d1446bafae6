// The window's one memory store on the app's client: its panel is the
// shell's right panel; the Reminders tab loads itself from the ledger store.
import { effect } from "@preact/signals";
import { appClient, invoke } from "../ipc/client.js";
import { errorText } from "../ipc/errors.js";
import { memoryText } from "../strings/tables/memory.js";
import { documentsText } from "../strings/tables/documents.js";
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
