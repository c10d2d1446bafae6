// The Models screen's store: what is installed, what the catalogue offers,
// what the device holds, the screen notice, and the actions on a model
// (load lists, rename, delete, import, catalogue sync, hardware retry).
// One rule: every list load carries a sequence number and only the newest
// reply is applied, so a late answer never paints over a newer one.
import { batch, signal } from "@preact/signals";
import { modelsErrorText, notAFileText } from "../ipc/errors.js";
import { fill } from "../strings/language.js";
import { modelsScreenText } from "../strings/tables/models-screen.js";
import { thisMachine, deviceNoun } from "../strings/device.js";
import { ltrIsolate } from "../strings/formats.js";
import { engineState } from "../state/engine.js";
import { displayName, formatSize } from "./names.js";
import { importPaths, renameProblem } from "./format.js";
import { isSystemModel, slowFacts } from "./slow-default.js";
import { unusableRows } from "./unusable-line.js";

const loadable = () => signal({ state: "idle", value: null, error: null });
const RETRY_MS = 5000;
const RETRY_TRIES = 12;

// The sentence for a failed import. The app's reason is English whatever the
// page's language, so the sentence is chosen from it, not from the text shown.
export function importFailureText(error, t = modelsScreenText, place = thisMachine()) {
  const notAFile = notAFileText(error, "model");
  if (notAFile) return notAFile;
  const text = typeof error === "string" ? error : modelsErrorText(error, { device: place });
  const said = typeof error === "string" ? error : String(error?.reason ?? error?.message ?? text);
  const need = (bytes) => (Number.isFinite(Number(bytes)) ? fill(t.importNeeds, { size: formatSize(bytes) }) : "");
  if (error?.kind === "insufficient_space") return `${text}${typeof error.required_bytes === "number" ? need(error.required_bytes) : ""}`;
  if (/split model cannot be added from the phone/i.test(said)) return fill(t.importSplitPhone, { device: place });
  if (/this split model has \d+ parts and \d+ are missing/i.test(said)) return t.importSplitMissing;
  if (/these files are not one split model|not a usable gguf file/i.test(said)) return t.importNotModel;
  if (/an embedding model for search, not a chat model/i.test(said)) return t.importNotChat;
  if (/a picture part that comes with a model's download/i.test(said)) return t.importProjector;
  if (/not enough free disk space|no space left/i.test(said)) {
    const m = /need\D*(\d+)\s*bytes/i.exec(said);
    return fill(t.importNoSpace, { device: place }) + (m ? need(Number(m[1])) : "");
  }
  if (/^Tolvar could not read this file\./.test(text)) return fill(t.importUnreadable, { reason: text.slice("Tolvar could not read this file.".length).trim() });
  if (/unreadable|cannot read|could not read|permission|not found|no such file|file error/i.test(text)) return fill(t.importUnreadable, { reason: text });
  return text;
}

// texts() answers the screen's table, so a test can hold English.
export function createModelsStore(client, env = {}) {
  const texts = env.texts ?? (() => modelsScreenText);
  const timers = { set: env.setTimeout ?? ((fn, ms) => setTimeout(fn, ms)), clear: env.clearTimeout ?? ((id) => clearTimeout(id)) };
  const device = () => thisMachine();
  const s = {
    tab: signal("library"),
    hardware: loadable(),
    installed: loadable(),
    // The models in the folder that cannot be used: [{ id, reason }].
    unusable: signal([]),
    catalogue: loadable(),
    syncStatus: signal(null),
    notice: signal(null),
    menuFor: signal(null),
    confirmDelete: signal(null),
    rename: signal(null),
    renamed: signal(null),
    detailsId: signal(null),
    sheetEntry: signal(null),
    syncing: signal(false),
    syncError: signal(null),
    syncConfirmed: signal(false),
    importTicked: signal(false),
    importing: signal(null),
    hubFiles: signal({}),
    benchFor: signal(null),
    benchError: signal(null),
    checkingHardware: signal(false),
    catalogueLoads: signal(0),
    needsLoadFor: signal(null),
    failureDetailsFor: signal(null),
    speedLabels: signal({}),
  };
  const seq = { installed: 0, catalogue: 0, hardware: 0 };
  const labelSeq = new Map();
  let retry = { gen: 0, timer: null };

  const setLoadable = (sig, patch) => {
    const before = sig.peek();
    sig.value = { ...before, ...patch };
  };
  const errorOf = (error) => modelsErrorText(error, { device: device() });
  s.info = (text) => { s.notice.value = { tone: "info", text }; };
  s.fail = (text) => { s.notice.value = { tone: "error", text }; };

  s.loadInstalled = async () => {
    const mine = ++seq.installed;
    if (s.installed.peek().state !== "ready") setLoadable(s.installed, { state: "loading" });
    try {
      const [list, unusable] = await Promise.all([
        client.call("models_installed", {}),
        // Only a list of what is left out: an app that cannot answer leaves it empty.
        (async () => client.call("models_unusable", {}))().catch(() => []),
      ]);
      if (mine === seq.installed) {
        batch(() => {
          s.installed.value = { state: "ready", value: Array.isArray(list) ? list : [], error: null };
          s.unusable.value = unusableRows(unusable);
        });
      }
    } catch (error) {
      if (mine === seq.installed) s.installed.value = { state: "error", value: null, error: errorOf(error) };
    }
    env.installedChanged?.();
  };

  s.loadCatalogue = async () => {
    const mine = ++seq.catalogue;
    s.catalogueLoads.value += 1;
    if (s.catalogue.peek().state !== "ready") setLoadable(s.catalogue, { state: "loading" });
    try {
      const list = await client.call("models_catalogue", { deviceClass: env.deviceClass ?? "computer" });
      if (mine === seq.catalogue) s.catalogue.value = { state: "ready", value: Array.isArray(list) ? list : [], error: null };
    } catch (error) {
      if (mine === seq.catalogue) s.catalogue.value = { state: "error", value: null, error: errorOf(error) };
    } finally {
      s.catalogueLoads.value -= 1;
    }
  };

  s.loadSyncStatus = async () => {
    try {
      const status = await client.call("models_catalogue_sync_status", {});
      if (status && "totalCount" in status) s.syncStatus.value = status;
    } catch {
      // The sync line simply stays away.
    }
  };

  s.stopHardwareRetry = () => {
    retry.gen += 1;
    if (retry.timer !== null) timers.clear(retry.timer);
    retry.timer = null;
    s.checkingHardware.value = false;
  };

  const startHardwareRetry = () => {
    s.stopHardwareRetry();
    const gen = retry.gen;
    let tries = 0;
    s.checkingHardware.value = true;
    const poll = async () => {
      retry.timer = null;
      tries += 1;
      try {
        const hw = await client.call("models_hardware", {});
        if (gen !== retry.gen) return;
        await Promise.all([s.loadInstalled(), s.loadCatalogue()]);
        if (gen !== retry.gen) return;
        s.hardware.value = { state: "ready", value: hw, error: null };
        s.stopHardwareRetry();
        env.hardwareArrived?.();
      } catch {
        if (gen !== retry.gen) return;
        if (tries >= RETRY_TRIES) s.stopHardwareRetry();
        else retry.timer = timers.set(poll, RETRY_MS);
      }
    };
    retry.timer = timers.set(poll, RETRY_MS);
  };

  s.loadHardware = async () => {
    const mine = ++seq.hardware;
    if (s.hardware.peek().state !== "ready") setLoadable(s.hardware, { state: "loading" });
    try {
      const hw = await client.call("models_hardware", {});
      if (mine !== seq.hardware) return;
      s.hardware.value = { state: "ready", value: hw, error: null };
      s.stopHardwareRetry();
    } catch (error) {
      if (mine !== seq.hardware) return;
      s.hardware.value = { state: "error", value: null, error: errorOf(error) };
      startHardwareRetry();
    }
  };

  s.checkHardwareAgain = () => {
    s.stopHardwareRetry();
    return s.loadHardware();
  };

  s.loadAll = () => Promise.all([s.loadHardware(), s.loadInstalled(), s.loadCatalogue(), s.loadSyncStatus()]);

  s.installedList = () => s.installed.value.value ?? [];
  s.catalogueList = () => s.catalogue.value.value ?? [];
  s.model = (id) => s.installedList().find((m) => m.id === id) ?? null;

  // The name an id shows by, installed or not.
  s.nameFor = (id) => {
    const model = s.model(id);
    if (model) return displayName(model);
    const entry = s.catalogueList().find((e) => e.id === id);
    if (entry) return displayName(entry);
    const text = String(id ?? "");
    if (text.startsWith("hf--")) return text.slice(text.lastIndexOf("--") + 2).replace(/\.(gguf|safetensors)$/i, "");
    return text;
  };

  s.syncCatalogue = async () => {
    if (s.syncing.peek()) return false;
    batch(() => {
      s.syncing.value = true;
      s.syncError.value = null;
      s.syncConfirmed.value = false;
    });
    try {
      const status = await client.call("models_sync_catalogue", {});
      if (status && "totalCount" in status) s.syncStatus.value = status;
      await s.loadCatalogue();
      s.syncConfirmed.value = true;
      return true;
    } catch (error) {
      const text = typeof error === "string" ? error : modelsErrorText(error);
      const blocked = error?.kind === "network_blocked" || /network blocked|all connections are blocked|blocked in/i.test(text);
      const t = texts();
      s.syncError.value = blocked ? { blocked: true, message: t.syncBlocked }
        : { blocked: false, message: /can't reach hugging face/i.test(text) ? fill(t.hubOffline, { device: device() }) : text };
      return false;
    } finally {
      s.syncing.value = false;
    }
  };

  s.showDetails = (id) => {
    s.detailsId.value = id;
    env.openPanel?.();
  };

  // The automatic default: with no default and exactly one chat model of
  // its own on this device, that one becomes the default, unless it cannot
  // run here, looks slow and was never accepted as such, or the first run
  // still holds another model. Calls while one runs share it.
  let autoRun = null;
  s.autoDefault = () => {
    if (autoRun) return autoRun;
    autoRun = (async () => {
      try {
        const list = s.installedList();
        if (list.some((m) => m.isDefault)) return false;
        const own = list.filter((m) => !isSystemModel(m));
        if (own.length !== 1) return false;
        const model = own[0];
        if (model.fit === "tooBig" || model.runsHere === false) return false;
        const setup = env.setupModel?.() ?? null;
        if (setup && setup !== model.id && (isSystemModel({ id: setup }) || env.downloading?.(setup))) return false;
        const settings = await client.call("settings_get", {});
        if (settings?.defaultModel) return false;
        if (settings?.slowDefaultAnswered?.[model.id] !== true && slowFacts(model, env.speedLabel?.(model.id) ?? s.speedLabels.peek()[model.id]?.label ?? null)) return false;
        await client.call("models_set_default", { id: model.id });
        await s.loadInstalled();
        env.defaultChanged?.(model.id);
        return true;
      } catch {
        return false; // ends quietly; the next change of the list tries again
      }
    })().finally(() => { autoRun = null; });
    return autoRun;
  };

  s.startRename = (id) => {
    const model = s.model(id);
    if (!model) return;
    batch(() => {
      s.menuFor.value = null;
      s.renamed.value = null;
      s.rename.value = { id, text: displayName(model), saving: false, error: null };
    });
  };
  s.typeRename = (text) => {
    const r = s.rename.peek();
    if (r) s.rename.value = { ...r, text, error: null };
  };
  s.cancelRename = () => { s.rename.value = null; };

  // name null restores the original name. Answers true when sent and saved.
  s.saveRename = async (id, name) => {
    const t = texts();
    const model = s.model(id);
    const shown = model ? displayName(model) : s.nameFor(id);
    if (name !== null && renameProblem(name)) return false;
    const r = s.rename.peek();
    if (r && r.id === id) s.rename.value = { ...r, saving: true, error: null };
    try {
      await client.call("models_rename", { id, name: name === null ? null : name.trim() });
      batch(() => {
        s.rename.value = null;
        s.renamed.value = { id, restored: name === null };
      });
      await s.loadInstalled();
      return true;
    } catch (error) {
      const text = modelsErrorText(error);
      let line;
      if (/ships with the app and cannot be renamed/.test(text)) line = t.renameShipped;
      else if (/1 to 80 characters/.test(text)) line = t.renameRule;
      else line = text ? fill(t.renameFailed, { name: shown, reason: text }) : fill(t.renameFailedBare, { name: shown });
      if (/The model is not installed\./.test(text)) {
        batch(() => {
          s.rename.value = null;
          s.fail(fill(t.renameFailed, { name: shown, reason: text }));
        });
        await s.loadInstalled();
        return false;
      }
      s.rename.value = { id, text: r?.text ?? "", saving: false, error: line };
      return false;
    }
  };

  s.deleteModel = async (id) => {
    const t = texts();
    const model = s.model(id);
    const engine = engineState.peek();
    if ((engine.type === "ready" || engine.type === "starting") && engine.model === id) {
      batch(() => {
        s.confirmDelete.value = null;
        s.fail(t.deleteLoaded);
      });
      return false;
    }
    const wasDefault = !!model?.isDefault;
    const name = model ? displayName(model) : s.nameFor(id);
    s.notice.value = null;
    try {
      const reply = await client.call("models_delete", { id });
      batch(() => {
        s.confirmDelete.value = null;
        if (s.detailsId.peek() === id) s.detailsId.value = null;
      });
      env.dropDownload?.(id);
      await Promise.all([s.loadInstalled(), s.loadCatalogue()]);
      env.defaultChanged?.(reply?.newDefault ?? null);
      if (wasDefault) {
        if (reply?.newDefault) s.info(fill(t.deletedNewDefault, { name, other: s.nameFor(reply.newDefault) }));
        else if (Number(reply?.remaining) > 0) s.info(fill(t.deletedNoDefault, { name, device: deviceNoun() }));
        else s.info(fill(t.deleted, { name }));
      }
      return true;
    } catch (error) {
      batch(() => {
        s.confirmDelete.value = null;
        s.fail(errorOf(error));
      });
      return false;
    }
  };

  const importFailure = (error) => importFailureText(error, texts(), device());

  // Answers the imported name, or null.
  s.importModel = async () => {
    const t = texts();
    if (s.importing.peek()) return null;
    let picked;
    try {
      picked = await client.pick({ title: t.pickTitle, multiple: true, filters: [{ name: "GGUF model", extensions: ["gguf"] }] });
    } catch {
      s.fail(t.pickerFailed);
      return null;
    }
    const raw = Array.isArray(picked) ? picked : picked ? [picked] : [];
    if (!raw.length) return null;
    const paths = importPaths(raw.map((p) => String(p).trim()));
    if (!paths) {
      s.fail(t.importNotGguf);
      return null;
    }
    s.importing.value = decodeURIComponent(paths[0].split("/").pop());
    const had = new Set((s.installed.peek().value ?? []).map((m) => m?.id));
    try {
      const reply = paths.length === 1 ? await client.call("models_import", { path: paths[0] })
        : await client.call("models_import_set", { paths });
      // Named as the library's row and the model pill name it; a file whose
      // bytes the library holds already adds nothing, and says so.
      const name = reply?.name ? displayName(reply) : s.importing.peek();
      s.info(reply?.id && had.has(reply.id) ? fill(t.importedAlready, { file: ltrIsolate(s.importing.peek()), name }) : fill(t.imported, { name }));
      await Promise.all([s.loadInstalled(), s.loadCatalogue()]);
      await s.autoDefault();
      return reply?.name ?? null;
    } catch (error) {
      s.fail(importFailure(error));
      return null;
    } finally {
      s.importing.value = null;
    }
  };

  s.loadHubFiles = async (repo, force = false) => {
    const known = s.hubFiles.peek()[repo];
    if (!force && known && (known.state === "ready" || known.state === "loading")) return;
    s.hubFiles.value = { ...s.hubFiles.peek(), [repo]: { state: "loading", value: null, error: null } };
    try {
      const files = await client.call("models_hub_files", { repo });
      s.hubFiles.value = { ...s.hubFiles.peek(), [repo]: { state: "ready", value: Array.isArray(files) ? files : [], error: null } };
    } catch (error) {
      s.hubFiles.value = { ...s.hubFiles.peek(), [repo]: { state: "error", value: null, error: modelsErrorText(error) } };
    }
  };

  // Asks the app for each id's speed label; only the newest reply of an
  // id is kept, and an id that fails keeps what it had.
  s.refreshSpeedLabels = (ids) => Promise.all(ids.map(async (id) => {
    const mine = (labelSeq.get(id) ?? 0) + 1;
    labelSeq.set(id, mine);
    try {
      const reply = await client.call("model_speed_label", { modelId: id });
      if (labelSeq.get(id) !== mine || !reply || typeof reply.label !== "string") return;
      s.speedLabels.value = { ...s.speedLabels.peek(), [id]: reply };
    } catch {
      // No label from the app: the model shows the one it has, if any.
    }
  }));

  // Answers the command's reply, or null when the test did not run. A
  // model that is not loaded passes the memory preflight first: a refusal
  // is the test's error, a question goes to the row's tight-load box.
  s.runBench = async (id) => {
    if (s.benchFor.peek()) return null;
    batch(() => {
      s.menuFor.value = null;
      s.benchFor.value = id;
      s.benchError.value = null;
    });
    const engine = engineState.peek();
    if (!(engine.type === "ready" && engine.model === id)) {
      let check = null;
      try {
        check = await client.call("engine_preflight", { modelId: id });
      } catch {
        check = null; // no answer: the test goes ahead and loads
      }
      if (check?.blocked && check.message) {
        batch(() => {
          s.benchError.value = { modelId: id, message: check.message };
          s.benchFor.value = null;
        });
        return null;
      }
      if (check?.needsConfirmation && !check.blocked && check.message) {
        batch(() => {
          s.needsLoadFor.value = id;
          s.benchFor.value = null;
        });
        await env.load?.(id);
        return null;
      }
    }
    try {
      const reply = await client.call("models_bench", { id });
      await s.loadInstalled();
      return reply ?? {};
    } catch (error) {
      if (error?.kind !== "cancelled") {
        let reason = modelsErrorText(error);
        reason = reason.charAt(0).toUpperCase() + reason.slice(1);
        if (!/[.!?]$/.test(reason)) reason += ".";
        s.benchError.value = { modelId: id, message: reason };
      }
      return null;
    } finally {
      s.benchFor.value = null;
    }
  };

  s.reset = () => {
    seq.installed += 1;
    seq.catalogue += 1;
    seq.hardware += 1;
    s.stopHardwareRetry();
    batch(() => {
      s.tab.value = "library";
      for (const sig of [s.hardware, s.installed, s.catalogue]) sig.value = { state: "idle", value: null, error: null };
      for (const sig of [s.notice, s.menuFor, s.confirmDelete, s.rename, s.renamed, s.detailsId, s.sheetEntry, s.syncStatus, s.syncError, s.importing, s.benchFor, s.benchError, s.needsLoadFor, s.failureDetailsFor]) sig.value = null;
      s.hubFiles.value = {};
      s.unusable.value = [];
      s.speedLabels.value = {};
      for (const [id, n] of labelSeq) labelSeq.set(id, n + 1);
    });
  };
  return s;
}
