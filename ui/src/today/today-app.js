// The window's one Today store, on the app's client and the window's
// ledger, memory and thread stores; its two flags live in local storage.
import { appClient } from "../ipc/client.js";
import { errorText } from "../ipc/errors.js";
import { KEYS, read, write } from "../state/storage.js";
import { ledgerStore } from "../ledger/ledger-app.js";
import { memoryStore } from "../memory/memory-app.js";
import { threadStore } from "../chat/chat-app.js";
import { createTodayStore } from "./today-store.js";

let store = null;
export function todayStore() {
  if (!store) {
    store = createTodayStore(appClient, {
      ledger: ledgerStore(),
      memory: memoryStore(),
      threads: threadStore(),
      flags: {
        privacySeen: () => read(KEYS.todayPrivacySeen) === "1",
        startHidden: () => read(KEYS.todayStartHidden) === "1",
        hideStart: () => write(KEYS.todayStartHidden, "1"),
      },
      errorText: (e) => errorText(e),
    });
  }
  return store;
}
