// The window's one erase store on the app's client. A backup goes to the
// downloads folder when the system names one, else to a folder the person
// picks; the data folder's place comes from the build facts.
import { call, invoke, backupClient } from "../ipc/client.js";
import { resetText } from "../strings/tables/reset.js";
import { backupText } from "../strings/tables/backup.js";
import { runResetHooks } from "../shell/reset-hooks.js";
import { clearAllStorage } from "../state/storage.js";
import { everythingErrorText } from "../backup/backup-rules.js";
import { promptsStore } from "../prompts/prompts.js";
import { createEraseStore } from "./erase-store.js";

let store = null;
export function eraseStore() {
  if (!store) {
    store = createEraseStore({
      call,
      channel: backupClient.channel,
      downloadsFolder: () => invoke("plugin:path|download_dir"),
      pickFolder: (title) => invoke("plugin:dialog|open", { options: { directory: true, title } }),
      dataFolder: async () => (await call("build_info"))?.dataDir,
    }, {
      texts: () => resetText,
      errorText: (failure) => everythingErrorText(failure, backupText),
      onErased: () => {
        runResetHooks();
        clearAllStorage();
        window.location.replace("#/chat");
        window.location.reload();
      },
      onFailed: () => { promptsStore().switchToApp().catch(() => {}); },
    });
  }
  return store;
}
