// The speed labels follow the models the screen shows, the loaded model and
// each finished warm-up: any of these can change what the app expects of a
// model's speed, so the labels are asked for again.
import { effect, signal } from "@preact/signals";
import { speedLabelIds } from "./load-boxes.js";

// Counts the warm-up "ready" events; the channel is taken once per page.
export const warmReadyCount = signal(0);
let warmWatched = false;

function watchWarm(client) {
  if (warmWatched) return;
  warmWatched = true;
  const channel = client.channel();
  channel.onmessage = (event) => {
    if (event?.phase === "ready") warmReadyCount.value += 1;
  };
  client.call("engine_warm_events", { onEvent: channel }).catch(() => {
    // A build without warm-ups: the labels still follow the list and the engine.
  });
}

// Answers the stop function of the effect.
export function startSpeedRefresh(store, client, engineState) {
  watchWarm(client);
  let last = null;
  return effect(() => {
    const ids = speedLabelIds(store.catalogue.value.value ?? [], store.installed.value.value ?? []);
    const e = engineState.value;
    const key = JSON.stringify([ids, e.type === "ready" ? e.model ?? null : null, warmReadyCount.value]);
    if (key === last) return;
    last = key;
    if (ids.length) store.refreshSpeedLabels(ids);
  });
}
