// The engine state store: the app's engine state record, fed by one
// subscription for the page and one first read.
import { signal, batch } from "@preact/signals";
import { modelsErrorText } from "../ipc/errors.js";

export const engineState = signal({ type: "stopped" });
export const engineError = signal(null);
export const engineBusy = signal(false);
export const loadFailure = signal(null);
export const loadingModel = signal(null);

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
