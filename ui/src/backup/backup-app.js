// The window's one backup store on the app's client. After a restore every
// screen that shows what a backup brings reads again, each on its own.
import { backupClient, invoke } from "../ipc/client.js";
import { backupText } from "../strings/tables/backup.js";
import { startupReport } from "../shell/startup-report.js";
import { threadStore } from "../chat/chat-app.js";
import { memoryStore, documentsStore } from "../memory/memory-app.js";
import { ledgerStore } from "../ledger/ledger-app.js";
import { peopleStore } from "../people/people-app.js";
import { schedulesStore } from "../schedules/schedules-app.js";
import { assistantsStore } from "../assistants/assistants-view.jsx";
import { createBackupStore } from "./backup-store.js";
import { storeOpen } from "./backup-rules.js";

function reloadAfterRestore() {
  const reads = [
    () => threadStore().refreshThreads(),
    () => memoryStore().loadHome(),
    () => memoryStore().loadOverview(),
    () => ledgerStore().loadCommitments(),
    () => documentsStore().loadDocuments(),
    () => peopleStore().loadPeople(),
    () => schedulesStore().loadSchedules(),
    () => assistantsStore().load(),
  ];
  return Promise.allSettled(reads.map((read) => Promise.resolve().then(read)));
}

let store = null;
export function backupStore() {
  if (!store) {
    store = createBackupStore({ ...backupClient, pick: (options) => invoke("plugin:dialog|open", { options }) }, {
      texts: () => backupText,
      storeOpen: () => storeOpen(startupReport.peek()),
      reloadAfterRestore,
    });
  }
  return store;
}
