// The first run: language, then a model. Starting a model that is not on
// the device runs the checked download; when that download lands, waiting
// chats move to the model, it becomes the default and the engine warms it.
import { signal, batch } from "@preact/signals";
import { readSettings } from "./terms.js";
import { setupTiers, preselect, needsLicence, displayName, formatSize } from "../models/names.js";
import { askSlowDefault, isSystemModel } from "../models/slow-default.js";
import { isActive } from "../models/download-store.js";
import { intlLocale } from "../strings/formats.js";
import { errorText, notAFileText } from "../ipc/errors.js";

export const HUB_CHOICE = "__hub__";

// "{name} needs {size} and {thisDevice} has {free} free.", then the tiers
// that fit instead, listed in the interface language.
export function refusalSentence(refusal, fitting, { thisDevice, texts, lang = "en" }) {
  const space = refusal.space ?? {};
  let sentence = texts.spaceRefusal.replace("{name}", refusal.name).replace("{size}", formatSize(space.neededBytes ?? space.sizeBytes))
    .replace("{thisDevice}", thisDevice).replace("{free}", formatSize(space.freeBytes));
  if (fitting.length) {
    const words = fitting.map((x) => texts.tiers[x.tier] ?? x.tier);
    let list;
    try {
      list = new Intl.ListFormat(intlLocale(lang), { type: "conjunction" }).format(words);
    } catch {
      list = words.join(", ");
    }
    sentence += (fitting.length === 1 ? texts.fitsOne : texts.fitsMany).replace("{tiers}", list);
  }
  return sentence;
}

function messageOf(error) {
  if (typeof error === "string") return error;
  return error?.reason ?? error?.message ?? error?.kind ?? "error";
}

// port: { call, wait, downloads, storage: {get, set, remove}, startupStarting,
//   navigate, focusComposer, refreshPickers, slowPort, askSlow, askLicence, online,
//   pickModelFiles, errorText, hubHandoff }
export function createOnboarding(port, texts) {
  const s = {
    visibility: signal("unknown"), step: signal("language"), choice: signal(null), error: signal(null), working: signal(false),
    retryNeeded: signal(false), space: signal(null), hardware: signal(null), catalogue: signal(null), catalogueError: signal(null),
    installed: signal([]), labels: signal({}), spaceRefusal: signal(null), wifiQuestion: signal(null), setupModel: signal(port.storage.get()),
    rechecking: signal(false), importing: signal(false),
  };
  let starting = false;
  let watching = null;
  let notedFirstRun = false;

  const call = port.call;
  const setSetupModel = (id) => {
    s.setupModel.value = id;
    if (id) port.storage.set(id);
    else port.storage.remove();
  };

  s.read = async () => {
    try {
      const settings = await readSettings(call, port.wait, {
        extra: (error, i) => error?.kind === "store_unavailable" && port.startupStarting() && i < 12,
      });
      if (settings?.onboardingDone) s.visibility.value = "hidden";
      else {
        s.visibility.value = "show";
        if (!notedFirstRun) {
          notedFirstRun = true;
          call("feedback_note_screen", { screen: "first_run" }).catch(() => {
            notedFirstRun = false;
          });
        }
      }
      s.retryNeeded.value = false;
    } catch {
      batch(() => {
        s.visibility.value = "hidden";
        s.retryNeeded.value = port.startupStarting();
      });
    }
  };

  s.tiers = () => setupTiers(s.catalogue.value ?? []);
  s.entry = (id) => (s.catalogue.peek() ?? []).find((e) => e.id === id) ?? null;
  s.installedModel = (id) => s.installed.peek().find((m) => m.id === id) ?? null;
  s.preselected = () => preselect({ choice: s.choice.value, catalogue: s.catalogue.value ?? [], labels: s.labels.value });

  s.loadInstalled = async () => {
    try {
      const list = await call("models_installed", {});
      s.installed.value = Array.isArray(list) ? list : [];
    } catch {
      // The step still offers the downloads.
    }
  };

  s.toModelStep = async () => {
    batch(() => {
      s.error.value = null;
      s.step.value = "model";
    });
    const loads = [
      readHardware(),
      call("models_catalogue", { deviceClass: "computer" }).then(
        (list) => batch(() => {
          s.catalogue.value = Array.isArray(list) ? list : [];
          s.catalogueError.value = null;
        }),
        (error) => batch(() => {
          s.catalogue.value = [];
          s.catalogueError.value = messageOf(error);
        }),
      ),
      s.loadInstalled(),
    ];
    await Promise.all(loads);
    const tiers = s.tiers();
    if (tiers[0]) {
      call("download_space_check", { modelId: tiers[0].entry.id }).then((space) => { s.space.value = space; }, () => {});
    }
    for (const { entry } of tiers) {
      call("model_speed_label", { modelId: entry.id }).then(
        (label) => { if (label) s.labels.value = { ...s.labels.peek(), [entry.id]: label }; },
        () => {},
      );
    }
  };

  const readHardware = () => call("models_hardware", {}).then((h) => { s.hardware.value = h ?? null; }, () => { s.hardware.value = null; });

  // "Check again" when the device's details could not be read: the details
  // and the list they choose from are read anew.
  s.checkAgain = async () => {
    if (s.rechecking.peek()) return;
    s.rechecking.value = true;
    try {
      await readHardware();
      try {
        const list = await call("models_catalogue", { deviceClass: "computer" });
        batch(() => {
          s.catalogue.value = Array.isArray(list) ? list : [];
          s.catalogueError.value = null;
        });
      } catch (error) {
        s.catalogueError.value = messageOf(error);
      }
    } finally {
      s.rechecking.value = false;
    }
  };

  // Why nothing is offered: "error", "loading", "rechecking", "hardware",
  // "space" or "none".
  s.emptyReason = () => {
    if (s.catalogueError.value) return "error";
    if (s.catalogue.value === null) return "loading";
    if (s.rechecking.value) return "rechecking";
    if (s.hardware.value === null) return "hardware";
    const list = s.catalogue.value;
    if (list.length && list.every((e) => e.setupDiskBlocked)) return "space";
    return "none";
  };

  // A model file (or the parts of a split one) chosen in the file dialog;
  // once it is added the first run is done.
  s.importFile = async () => {
    if (s.importing.peek()) return false;
    let picked = null;
    try {
      picked = await port.pickModelFiles();
    } catch (error) {
      s.error.value = messageOf(error);
      return false;
    }
    const paths = (Array.isArray(picked) ? picked : picked ? [picked] : []).filter((p) => typeof p === "string" && p);
    if (!paths.length) return false;
    batch(() => {
      s.importing.value = true;
      s.error.value = null;
    });
    try {
      await call("models_import_set", { paths });
    } catch (error) {
      s.error.value = port.errorText ? port.errorText(error) : messageOf(error);
      return false;
    } finally {
      s.importing.value = false;
    }
    await s.loadInstalled();
    port.refreshPickers();
    return s.markDone();
  };

  // The smaller suggestions that fit where the refused model does not.
  s.refusalTiers = () => {
    const refusal = s.spaceRefusal.value;
    const refused = refusal?.space?.modelId;
    return (refusal?.space?.tiers ?? []).filter((x) => x && x.fits && x.modelId !== refused);
  };

  s.chooseInstead = (modelId) => batch(() => {
    s.choice.value = modelId;
    s.spaceRefusal.value = null;
  });

  s.back = () => {
    s.step.value = "language";
  };

  s.markDone = async () => {
    try {
      await call("settings_set", { patch: { onboardingDone: true } });
      batch(() => {
        s.visibility.value = "hidden";
        s.error.value = null;
      });
      port.focusComposer();
      return true;
    } catch (error) {
      s.error.value = `${messageOf(error)} ${texts().offeredAgain}`;
      return false;
    }
  };

  s.closeForRun = () => {
    s.visibility.value = "hidden";
    port.focusComposer();
  };

  // Makes the model the default unless one is already set; false stops.
  async function makeDefault(id) {
    let settings = null;
    try {
      settings = await call("settings_get", {});
    } catch {
      settings = null;
    }
    if (settings?.defaultModel) return "kept";
    try {
      if (!(await askSlowDefault(id, port.slowPort, port.askSlow))) return "kept";
      await call("models_set_default", { id });
      return "made";
    } catch (error) {
      s.error.value = `${texts().defaultFailed.replace("{reason}", messageOf(error))}`;
      return "failed";
    }
  }

  async function moveWaitingChats(modelId) {
    let waiting = [];
    try {
      waiting = await call("chat_waiting_list", {});
    } catch {
      waiting = [];
    }
    const threads = [...new Set((Array.isArray(waiting) ? waiting : []).map((w) => w.threadId).filter(Boolean))];
    for (const id of threads) {
      await call("chat_thread_update", { id, modelRef: { provider: "local", model: modelId, label: "" } }).catch(() => {});
    }
    return threads.length > 0;
  }

  async function onDone(record) {
    const id = record.modelId;
    await s.loadInstalled();
    if (!s.installedModel(id) && id !== s.setupModel.peek()) return;
    const moved = await moveWaitingChats(id);
    let made = false;
    if (id === s.setupModel.peek()) {
      made = (await makeDefault(id)) === "made";
      if (made) setSetupModel(null);
    }
    if (made || moved) {
      port.refreshPickers(id);
      call("engine_warm", { modelId: id }).catch(() => {});
    }
  }

  function watch() {
    if (!watching) watching = port.downloads.whenDone((record) => { onDone(record); });
  }

  // The checked start of one download.
  s.downloadFlow = async (entry, after, { skipMetered = false } = {}) => {
    batch(() => {
      s.error.value = null;
      s.spaceRefusal.value = null;
      s.wifiQuestion.value = null;
    });
    let space = null;
    try {
      space = await call("download_space_check", { modelId: entry.id });
    } catch {
      space = null;
    }
    if (space && space.fits === false) {
      s.spaceRefusal.value = { name: displayName(entry), space };
      return false;
    }
    if (!skipMetered) {
      let metered = { metered: false, wifiAskOverBytes: 1000000000 };
      try {
        metered = (await call("network_metered", {})) ?? metered;
      } catch {
        // Not metered, as far as anyone knows.
      }
      const size = Number(space?.sizeBytes ?? entry.sizeBytes) || 0;
      if (metered.metered && size > Number(metered.wifiAskOverBytes)) {
        s.wifiQuestion.value = { entry, size: formatSize(size), after };
        return false;
      }
    }
    setSetupModel(entry.id);
    watch();
    const started = await port.downloads.start(entry.id);
    if (!started) {
      setSetupModel(null);
      s.error.value = texts().downloadNotStarted;
      return false;
    }
    await moveWaitingChats(entry.id);
    await after();
    return true;
  };

  s.answerWifi = async (wait) => {
    const question = s.wifiQuestion.peek();
    if (!question) return;
    if (!wait) {
      s.wifiQuestion.value = null;
      await s.downloadFlow(question.entry, question.after, { skipMetered: true });
      return;
    }
    let held = null;
    try {
      held = await call("downloads_wait_for_wifi", { modelId: question.entry.id });
    } catch (error) {
      // Not kept to wait, so said: the question goes and the card tells why.
      batch(() => {
        s.wifiQuestion.value = null;
        s.error.value = notAFileText(error, "download") ?? errorText(error);
      });
      return;
    }
    if (!held) return;
    s.wifiQuestion.value = null;
    port.downloads.apply(held);
    setSetupModel(question.entry.id);
    watch();
    await question.after();
  };

  // The start button, once the terms are accepted.
  s.start = async () => {
    if (starting) return;
    const id = s.preselected();
    if (!id) return;
    starting = true;
    s.working.value = true;
    try {
      if (id === HUB_CHOICE) {
        if (await s.markDone()) {
          port.hubHandoff?.();
          port.navigate("#/models");
        }
        return;
      }
      const entry = s.entry(id);
      const installed = s.installedModel(id) ?? (entry?.installed ? { id } : null);
      if (entry && needsLicence(entry) && !port.licenceAccepted(entry.id)) {
        if (!(await port.askLicence(entry))) return;
      }
      if (installed) {
        if ((await makeDefault(id)) === "failed") return;
        await s.markDone();
        port.refreshPickers(id);
        return;
      }
      if (!entry) return;
      await s.downloadFlow(entry, () => s.markDone());
    } finally {
      starting = false;
      s.working.value = false;
    }
  };

  s.setupRecord = () => {
    const id = s.setupModel.value;
    if (!id) return null;
    const record = Object.values(port.downloads.records.value).find((r) => r.modelId === id);
    return record && (isActive(record) || record.state === "failed") ? record : null;
  };

  s.isSystem = isSystemModel;
  return s;
}
