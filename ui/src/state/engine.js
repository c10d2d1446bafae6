// The engine state store: the app's engine state record, fed by one
// subscription for the page and one first read.
import { signal, batch } from "@preact/signals";
import { engineFileText, modelsErrorText } from "../ipc/errors.js";

export const engineState = signal({ type: "stopped" });
export const engineError = signal(null);
export const engineBusy = signal(false);
export const loadFailure = signal(null);
export const loadingModel = signal(null);
export const lastUnloadedModel = signal(null);
export const unloadCount = signal(0);
export const loadConfirmation = signal(null);

// The chat's notice that a model did not fit in memory; the chat screen
// hooks it up.
export const fitNoticePort = { clear: () => {} };

// The model chosen for chat; the chat screen sets it.
export const chatModelChoice = { get: () => null };

function isRemote(id) {
  return typeof id === "string" && (id.startsWith("cloud:") || id.startsWith("link:"));
}

export function adoptEvent(event) {
  if (!event || typeof event.type !== "string") return;
  let record = event;
  if (event.type === "failed" && !event.model) {
    const chosen = chatModelChoice.get();
    if (chosen && !isRemote(chosen)) record = { ...event, model: chosen };
  }
  batch(() => {
    engineState.value = record;
    if (record.type === "failed" && loadingModel.peek()) {
      loadFailure.value = { modelId: loadingModel.peek(), message: record.reason ?? "" };
      loadingModel.value = null;
    } else if (record.type === "ready") {
      loadFailure.value = null;
      loadingModel.value = null;
    } else if (record.type === "stopped") {
      loadingModel.value = null;
    }
  });
}

export async function refreshEngine(client) {
  try {
    const record = await client.call("engine_state");
    if (!record || typeof record.type !== "string") return null;
    if (record.type === "stopped" && engineState.peek().type !== "stopped") return record;
    batch(() => {
      engineState.value = record;
      if (record.type === "ready") {
        loadFailure.value = null;
        loadingModel.value = null;
      }
    });
    return record;
  } catch {
    return null;
  }
}

let watching = null;
export function watchEngine(client) {
  if (watching && watching.client === client) return watching.stop;
  if (watching) watching.stop();
  const me = { client, live: true };
  me.stop = () => {
    me.live = false;
    if (watching === me) watching = null;
  };
  watching = me;
  const channel = client.channel();
  channel.onmessage = (event) => {
    if (me.live) adoptEvent(event);
  };
  client.call("engine_events", { onEvent: channel }).catch((error) => {
    if (me.live) engineError.value = modelsErrorText(error);
  });
  client
    .call("engine_state")
    .then((record) => {
      if (me.live && record && typeof record.type === "string" && engineState.peek().type === "stopped") adoptEvent(record);
    })
    .catch((error) => {
      if (me.live) engineError.value = modelsErrorText(error);
    });
  return me.stop;
}

// Loads a model. Unless told to skip it, the memory preflight may ask the
// person first: then nothing loads and the confirming screen calls again
// with skipPreflight. Answers true when the app took the load.
export async function loadEngine(client, modelId, skipPreflight = false) {
  batch(() => {
    engineBusy.value = true;
    engineError.value = null;
    loadFailure.value = null;
    loadConfirmation.value = null;
    loadingModel.value = modelId;
  });
  try {
    if (!skipPreflight) {
      let check = null;
      try {
        check = await client.call("engine_preflight", { modelId });
      } catch {
        check = null; // no answer: the load goes ahead
      }
      if (check && check.needsConfirmation && !check.blocked && check.message) {
        batch(() => {
          loadConfirmation.value = { modelId, message: check.message, suggestion: check.suggestion ?? null };
          loadingModel.value = null;
        });
        return false;
      }
    }
    await client.call("engine_load", { modelId });
    if (lastUnloadedModel.peek() === modelId) lastUnloadedModel.value = null;
    fitNoticePort.clear();
    return true;
  } catch (error) {
    const message = modelsErrorText(error);
    batch(() => {
      engineError.value = message;
      // A file the engine could not use is already said in the page's words.
      const said = engineFileText(error) !== null;
      loadFailure.value = { modelId, message, kind: typeof error?.kind === "string" ? error.kind : null, ...(said ? { said } : {}) };
      loadingModel.value = null;
    });
    return false;
  } finally {
    engineBusy.value = false;
  }
}

export async function unloadEngine(client) {
  const before = engineState.peek();
  const noted = before.type === "ready" || before.type === "starting" ? before.model ?? null : null;
  batch(() => {
    engineBusy.value = true;
    engineError.value = null;
  });
  try {
    await client.call("engine_unload");
    batch(() => {
      const now = engineState.peek().type;
      if (now === "ready" || now === "starting") {
        engineState.value = { type: "stopped" };
        loadingModel.value = null;
      }
      lastUnloadedModel.value = noted;
      unloadCount.value += 1;
      engineBusy.value = false;
    });
    return true;
  } catch (error) {
    batch(() => {
      engineError.value = modelsErrorText(error);
      engineBusy.value = false;
    });
    return false;
  }
}

export function clearConfirmation() {
  loadConfirmation.value = null;
}
