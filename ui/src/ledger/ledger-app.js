// The window's one ledger store on the app's client, and the due-notice
// runner wired to the window: the framework's notices, its focus, and the
// Reminders tab opened on a noticed commitment.
import { appClient, invoke } from "../ipc/client.js";
import { navigate } from "../shell/router.js";
import { createLedgerStore } from "./ledger-store.js";
import { startDueNotices } from "./due-notices.js";
import { notifReminders } from "../state/prefs.js";

let store = null;
export function ledgerStore() {
  if (!store) store = createLedgerStore(appClient);
  return store;
}

// Answers its stop function.
export function startAppDueNotices() {
  const run = startDueNotices({
    call: (cmd, args) => appClient.call(cmd, args),
    plugin: (cmd, args) => invoke(cmd, args),
    icon: "tolvar",
    wanted: () => notifReminders.peek(),
    hasFocus: () => document.hasFocus(),
    onFocus: (fn) => {
      window.addEventListener("focus", fn);
      return () => window.removeEventListener("focus", fn);
    },
    open: (id) => {
      ledgerStore().focusedCommitment.value = id;
      navigate("memory");
      document.dispatchEvent(new CustomEvent("tolvar:memory-link", { detail: { action: "commitments", memoryId: id } }));
    },
    setTimer: (fn, ms) => setInterval(fn, ms),
    clearTimer: (h) => clearInterval(h),
  });
  return run.stop;
}
