// The Memory screen's interview (with its talk mode) and its bring-in
// sheet, on the app's client: they come with the screen, not with the
// memory store the shell and chat use.
import { appClient } from "../ipc/client.js";
import { errorText } from "../ipc/errors.js";
import { memoryText } from "../strings/tables/memory.js";
import { interviewText } from "../strings/tables/interview.js";
import { bringText } from "../strings/tables/bring.js";
import { deviceKind } from "../platform/device.js";
import { memoryLink } from "../chat/side-panel-state.js";
import { copyText } from "../components/clipboard.js";
import { read as readKey, write as writeKey, remove as removeKey } from "../state/storage.js";
import { settingsStore } from "../state/settings.js";
import { createInterviewStore } from "./interview-store.js";
import { createBringStore } from "./bring-store.js";
import { createTalk } from "./interview-talk.js";
import { dictation } from "../voice/dictation.js";
import { synthesis } from "../voice/synthesis.js";
import { openMonitor } from "../voice/monitor.js";
import { noticeText } from "../voice/mic-button.jsx";
import { memoryStore } from "./memory-app.js";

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
