// The window's one chat store and thread store, on the app's client, and
// the chat entry points the shell calls: a new chat and a temporary chat.
import { batch, effect } from "@preact/signals";
import { appClient, invoke, launchFlags } from "../ipc/client.js";
import { pickedPath } from "./composer-items.js";
import { createFollowUps } from "./follow-ups.js";
import { settingsStore } from "../state/settings.js";
import { KEYS, write, remove } from "../state/storage.js";
import { createChatStore } from "./chat-store.js";
import { createThreadStore } from "./thread-store.js";
import { onLanguageChange } from "../strings/language.js";
import { compareText } from "../strings/tables/compare.js";
import { attachCompare } from "./compare-store.js";
import { modelNameOf } from "./model-options.js";
import { chatBarText } from "../strings/tables/chat-bar.js";
import { closeSent, closeWhy } from "./side-panel-state.js";
import { toolApprovals } from "../tools/tools-app.js";
import { createHeatNotice } from "./heat-notice.js";
import { thermalGuard } from "../state/prefs.js";
import { perfStore } from "../settings/perf-store.js";
import { displayName } from "../models/names.js";
import { consentStore } from "../network/stores.js";

let threads = null;
let chat = null;
let compare = null;

export function threadStore() {
  if (!threads) {
    threads = createThreadStore({
      ...appClient,
      pickFolder: async (title) => pickedPath(await invoke("plugin:dialog|open", { options: { directory: true, multiple: false, title } })),
      openFolder: (path) => invoke("plugin:opener|open_path", { path }),
    });
    // A chat begun in another window (Quick ask) is listed when this window
    // is come back to, not only at the next start.
    window.addEventListener("focus", () => {
      if (threads.threadsLoaded.peek()) threads.refreshThreads();
    });
    // Notices worded in the old language go.
    onLanguageChange(() => batch(() => {
      threads.threadNotice.value = null;
      threads.tagStatus.value = null;
      chat?.clearNotices();
    }));
  }
  return threads;
}

let followUpsStore = null;
export function followUps() {
  chatStore();
  return followUpsStore;
}

export function chatStore() {
  if (!chat) {
    chat = createChatStore(appClient, {
      threads: threadStore(),
      go: (id) => { window.location.hash = "#/chat/" + encodeURIComponent(id); },
      lastThread: { set: (id) => write(KEYS.lastThread, id), clear: () => remove(KEYS.lastThread) },
      onToolEvent: (event) => toolApprovals().onEvent(event),
      researchFlag: () => launchFlags.isOn("deep_research"),
      questionsIn: (threadId) => consentStore().threadCounts.peek()[threadId] ?? 0,
      markAsked: (id) => consentStore().markAsked(id),
    });
    // Every finished local reply counts in the performance statistics.
    chat.onReplyFinished((message, timing) => {
      const model = chat.installedModels.peek().find((m) => m.id === message?.modelRef?.model);
      perfStore().record(message, timing, model ? displayName(model) : null);
    });
    followUpsStore = createFollowUps(appClient, { chat, settings: () => settingsStore().settings.peek() });
    // The explained answer and the shown record belong to the thread they were opened in.
    effect(() => {
      void chat.openThreadId.value;
      closeWhy();
      closeSent();
    });
  }
  return chat;
}

// The heat notice of the window's chat: critical heat stops the streaming
// reply only while the thermal guard is on.
let heat = null;
export function heatNotice() {
  if (!heat) {
    const store = chatStore();
    heat = createHeatNotice({
      call: appClient.call,
      streaming: () => {
        const r = store.activeReply.peek();
        return r && !r.stream.closed.peek() ? r.messageId ?? r.stream.state.peek().messageId ?? "" : null;
      },
      stop: () => store.stopReply(),
      guard: () => thermalGuard.peek(),
    });
  }
  return heat;
}

// The name people see for a chat model key: a server model's own name, a
// local model's display name (never its internal id).
export function chatModelName(store, key) {
  if (!key) return "";
  if (key.startsWith("cloud:")) return key.slice(key.indexOf("/") + 1) || key;
  return modelNameOf(key, [store.usableModels.peek(), store.installedModels.peek()], chatBarText);
}

// Compare mode rides on the window's chat store.
export function compareStore() {
  if (!compare) {
    const store = chatStore();
    compare = attachCompare(store, appClient, compareText, { nameOf: (key) => chatModelName(store, key) });
  }
  return compare;
}

// A temporary chat's thread is dropped from the list and deleted when the
// person leaves it.
export function endTemporaryChat() {
  const store = chatStore();
  const temporary = store.temporary.peek();
  if (!temporary) return;
  store.temporary.value = null;
  if (temporary.threadId) {
    threadStore().dropThread(temporary.threadId);
    appClient.call("chat_thread_delete", { id: temporary.threadId }).catch(() => {});
  }
}

export function openNewChat({ temporary = false } = {}) {
  endTemporaryChat();
  const store = chatStore();
  batch(() => {
    if (temporary) store.temporary.value = { threadId: null };
    store.editTarget.value = null;
  });
  store.openThread(null);
  remove(KEYS.lastThread);
  if (window.location.hash !== "#/chat") window.location.hash = "#/chat";
}
