// The three machines of the backup section: the memory export, the
// everything export and the restore. Each lives in module-level signals so
// a run survives leaving the section, and each keeps generation counters:
// an answer or a progress message of a run (or a cloud check) that is no
// longer the newest changes nothing. A call made from a phase it does not
// belong to leaves the state as it is.
import { signal, batch } from "@preact/signals";
import { backupFileName } from "./backup-rules.js";

export const CHECK_PAUSE_MS = 300;

export function createBackupStore(client, {
  texts = () => ({}),
  storeOpen = () => true,
  reloadAfterRestore = async () => {},
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
} = {}) {
  const t = () => texts();
  const call = (cmd, args = {}) => client.call(cmd, args);

  // Memory export.
  const memory = signal({ phase: "idle", destination: null });
  const memoryFolder = signal("");
  const memoryChecking = signal(false);
  const memoryCancelling = signal(false);
  const memoryFormat = signal("full");
  let memoryRun = 0;
  let memoryCheck = 0;
  let picking = false;
  let restartedSeen = false;

  // Everything export.
  const everything = signal({ phase: "idle", destination: null });
  const everythingFolder = signal("");
  const everythingChecking = signal(false);
  const everythingCancelling = signal(false);
  let everythingRun = 0;
  let everythingCheck = 0;
  // The folder check runs once typing pauses, never on each key: it reads
  // the mount table on the window's thread. Export waits for the check of
  // the text the field shows, so a click right after typing uses that text.
  let checkTimer = null;
  let checked = { destination: null, answer: null };
  let cloudAccepted = null;

  // Restore.
  const restore = signal({ phase: "idle" });
  let restoreRun = 0;
  let restorePicking = false;

  const is = (machine, ...phases) => phases.includes(machine.peek().phase);

  // The cloud check of one folder; only the newest check's answer lands,
  // and only while the machine still waits on that folder.
  async function cloudCheck(machine, checking, next, destination) {
    checking.value = true;
    try {
      const synced = await call("memory_export_check_cloud_folder", { destination });
      if (!next.current()) return;
      const now = machine.peek();
      if (synced === true && now.phase === "idle" && now.destination === destination) machine.value = { phase: "cloud_warning", destination };
    } catch {
      // A failed check only ends the checking.
    } finally {
      if (next.current()) checking.value = false;
    }
  }

  function setMemoryFolder(path) {
    if (!is(memory, "idle", "cloud_warning")) return;
    const destination = String(path ?? "");
    const mine = ++memoryCheck;
    batch(() => {
      memoryFolder.value = destination;
      memory.value = { phase: "idle", destination: destination || null };
    });
    if (!destination) {
      memoryChecking.value = false;
      return;
    }
    return cloudCheck(memory, memoryChecking, { current: () => mine === memoryCheck }, destination);
  }

  const s = {
    memory, memoryFolder, memoryChecking, memoryCancelling, memoryFormat,
    everything, everythingFolder, everythingChecking, everythingCancelling,
    restore,
  };

  // Opens the folder picker once at a time.
  s.chooseMemoryFolder = async () => {
    if (picking || !is(memory, "idle", "cloud_warning")) return;
    picking = true;
    let picked;
    try {
      picked = await client.pick({ directory: true, title: t().pickerTitle });
    } catch {
      picked = null;
    } finally {
      picking = false;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path === "string" && path !== "") setMemoryFolder(path);
  };
  s.setMemoryFolder = setMemoryFolder;

  s.setMemoryFormat = (format) => {
    if (["full", "markdown"].includes(format) && is(memory, "idle", "cloud_warning")) memoryFormat.value = format;
  };

  s.memoryChooseAnother = () => {
    if (!is(memory, "cloud_warning")) return;
    memoryCheck += 1;
    batch(() => {
      memoryFolder.value = "";
      memoryChecking.value = false;
      memory.value = { phase: "idle", destination: null };
    });
  };

  s.memorySaveAnyway = () => {
    if (is(memory, "cloud_warning")) memory.value = { phase: "idle", destination: memory.peek().destination };
  };

  s.canStartMemory = () => is(memory, "idle") && !!memory.peek().destination && !memoryChecking.peek();

  s.startMemory = async () => {
    if (!s.canStartMemory()) return;
    const { destination } = memory.peek();
    const format = memoryFormat.peek();
    const mine = ++memoryRun;
    batch(() => {
      memoryCancelling.value = false;
      memory.value = { phase: "exporting", destination };
    });
    try {
      const result = await call(format === "markdown" ? "memory_export_markdown" : "memory_export", { destination });
      if (mine !== memoryRun || !is(memory, "exporting")) return;
      memory.value = { phase: "success", result: result ?? {}, format };
    } catch (failure) {
      if (mine !== memoryRun || !is(memory, "exporting")) return;
      const backToIdle = failure?.kind === "cancelled" && memoryCancelling.peek();
      memory.value = backToIdle ? { phase: "idle", destination } : { phase: "error", destination, failure };
    } finally {
      if (mine === memoryRun) memoryCancelling.value = false;
    }
  };

  s.cancelMemory = async () => {
    if (!is(memory, "exporting") || memoryCancelling.peek()) return;
    const mine = memoryRun;
    memoryCancelling.value = true;
    try {
      await call("memory_export_cancel");
    } catch {
      if (mine === memoryRun && is(memory, "exporting")) memoryCancelling.value = false;
    }
  };

  s.memoryDone = () => {
    if (!is(memory, "success")) return;
    batch(() => {
      memoryFolder.value = "";
      memory.value = { phase: "idle", destination: null };
    });
  };

  s.memoryRetry = () => {
    if (is(memory, "error")) memory.value = { phase: "idle", destination: memory.peek().destination };
  };

  // On opening the section: an export the app found cut short is told once a run.
  s.opened = (interrupted) => {
    if (interrupted && !restartedSeen && memoryFolder.peek() === "" && is(memory, "idle")) memory.value = { phase: "restarted" };
  };

  s.dismissRestarted = () => {
    if (!is(memory, "restarted")) return;
    restartedSeen = true;
    memory.value = { phase: "idle", destination: null };
  };

  // Leaving the settings view: only a finished memory export goes back.
  s.leftSettings = () => s.memoryDone();

  // Everything export: every edit of the folder field sets the destination;
  // the check follows once the typing pauses.
  function checkEverything(destination) {
    if (checked.destination === destination && checked.answer) return checked.answer;
    const mine = ++everythingCheck;
    const answer = cloudCheck(everything, everythingChecking, { current: () => mine === everythingCheck }, destination)
      .then(() => everything.peek().phase === "cloud_warning" && everything.peek().destination === destination);
    checked = { destination, answer };
    return answer;
  }
  function stopPendingCheck() {
    if (checkTimer !== null) clearTimer(checkTimer);
    checkTimer = null;
  }

  s.setEverythingFolder = (text) => {
    if (!is(everything, "idle", "cloud_warning", "cancelled")) return;
    const raw = String(text ?? "");
    const destination = raw.trim() === "" ? null : raw;
    stopPendingCheck();
    everythingCheck += 1;
    batch(() => {
      everythingFolder.value = raw;
      everythingChecking.value = false;
      everything.value = { phase: "idle", destination };
    });
    if (destination) checkTimer = setTimer(() => { checkTimer = null; checkEverything(destination); }, CHECK_PAUSE_MS);
  };

  s.everythingChooseAnother = () => {
    if (!is(everything, "cloud_warning")) return;
    stopPendingCheck();
    everythingCheck += 1;
    batch(() => {
      everythingFolder.value = "";
      everythingChecking.value = false;
      everything.value = { phase: "idle", destination: null };
    });
  };

  s.everythingSaveAnyway = () => {
    if (!is(everything, "cloud_warning")) return;
    cloudAccepted = everything.peek().destination;
    everything.value = { phase: "idle", destination: cloudAccepted };
  };

  s.canStartEverything = () => is(everything, "idle", "cancelled") && !!everything.peek().destination && storeOpen();

  let starting = false;
  s.startEverything = async () => {
    if (!s.canStartEverything() || starting) return;
    const { destination } = everything.peek();
    if (destination !== cloudAccepted) {
      stopPendingCheck();
      starting = true;
      let synced;
      try {
        synced = await checkEverything(destination);
      } finally {
        starting = false;
      }
      // A synced folder stops here with its warning shown; a field edited
      // meanwhile is started again with what it now shows.
      if (synced || !is(everything, "idle", "cancelled")) return;
      if (everything.peek().destination !== destination) return s.startEverything();
    }
    const mine = ++everythingRun;
    const onProgress = client.channel();
    onProgress.onmessage = (m) => {
      if (mine !== everythingRun || !is(everything, "writing")) return;
      const done = Number(m?.done);
      const total = Number(m?.total);
      if (Number.isFinite(done) && Number.isFinite(total)) everything.value = { ...everything.peek(), done, total };
    };
    batch(() => {
      everythingCancelling.value = false;
      everything.value = { phase: "writing", destination, done: 0, total: 0 };
    });
    try {
      const result = await call("backup_export", { destination, onProgress });
      if (mine !== everythingRun || !is(everything, "writing")) return;
      everything.value = { phase: "success", result: result ?? {} };
    } catch (failure) {
      if (mine !== everythingRun || !is(everything, "writing")) return;
      everything.value = failure?.kind === "cancelled" ? { phase: "cancelled", destination } : { phase: "error", destination, failure };
    } finally {
      if (mine === everythingRun) everythingCancelling.value = false;
    }
  };

  s.cancelEverything = async () => {
    if (!is(everything, "writing") || everythingCancelling.peek()) return;
    const mine = everythingRun;
    everythingCancelling.value = true;
    try {
      await call("backup_export_cancel");
    } catch {
      if (mine === everythingRun && is(everything, "writing")) everythingCancelling.value = false;
    }
  };

  s.everythingDone = () => {
    if (!is(everything, "success")) return;
    batch(() => {
      everythingFolder.value = "";
      everything.value = { phase: "idle", destination: null };
    });
  };

  s.everythingRetry = () => {
    if (is(everything, "error")) everything.value = { phase: "idle", destination: everything.peek().destination };
  };

  // Restore.
  s.chooseBackup = async () => {
    if (restorePicking || !is(restore, "idle", "error") || !storeOpen()) return;
    restorePicking = true;
    let picked;
    try {
      picked = await client.pick({ title: t().restore?.pickerTitle, filters: [{ name: t().restore?.pickerFilter, extensions: ["zip"] }] });
    } catch {
      picked = null;
    } finally {
      restorePicking = false;
    }
    const path = String((Array.isArray(picked) ? picked[0] : picked) ?? "").trim();
    if (path === "" || !is(restore, "idle", "error")) return;
    restore.value = { phase: "confirm", archivePath: path, fileName: backupFileName(path) };
  };

  s.cancelConfirm = () => {
    if (is(restore, "confirm")) restore.value = { phase: "idle" };
  };

  s.startRestore = async () => {
    if (!is(restore, "confirm") || !storeOpen()) return;
    const { archivePath, fileName } = restore.peek();
    const mine = ++restoreRun;
    const onProgress = client.channel();
    onProgress.onmessage = (m) => {
      if (mine !== restoreRun || !is(restore, "restoring")) return;
      const done = Number(m?.done);
      const total = Number(m?.total);
      if (Number.isFinite(done) && Number.isFinite(total)) restore.value = { ...restore.peek(), done, total };
    };
    restore.value = { phase: "restoring", archivePath, fileName, done: 0, total: 0 };
    let result;
    try {
      result = await call("backup_import", { archivePath, onProgress });
    } catch (failure) {
      if (mine === restoreRun && is(restore, "restoring")) restore.value = { phase: "error", archivePath, fileName, failure };
      return;
    }
    if (mine !== restoreRun || !is(restore, "restoring")) return;
    restore.value = { phase: "success", result: result ?? {} };
    try {
      await reloadAfterRestore();
    } catch {
      // The screens read again on their own next time.
    }
  };

  s.restoreDone = () => {
    if (is(restore, "success")) restore.value = { phase: "idle" };
  };

  s.restoreRetry = () => {
    if (!is(restore, "error")) return;
    const { archivePath, fileName } = restore.peek();
    restore.value = { phase: "confirm", archivePath, fileName };
  };

  return s;
}
