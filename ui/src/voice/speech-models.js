// The speech models: downloads on their own channel (one at a time), use,
// removal, and the download records the Downloads tab lists. The speech
// status itself lives with the dictation service, which reads it again
// whenever a model changes.
import { batch, signal } from "@preact/signals";
import { optional, voiceClient } from "../ipc/client.js";
import { settingsStore } from "../state/settings.js";
import { dictation } from "./dictation.js";

const RECORD_STATE = { downloading: "running", verifying: "verifying", done: "done", failed: "failed", cancelled: "cancelled", paused: "paused" };
const SETTLING = new Set(["done", "failed", "cancelled", "paused"]);
export const DEVICE_ENGINES = new Set(["apple-on-device", "android-on-device", "windows-on-device"]);

// Why a failed call did not start a download.
export function failureReason(error) {
  if (error && typeof error === "object") {
    if (typeof error.reason === "string" && error.reason) return error.reason;
    if (error.kind === "permission_denied") return "blocked";
  }
  return "network";
}

// `speech` is the dictation service (status and its reload); `settings`
// writes the `speechEngine` setting.
export function createSpeechModels(client, speech, settings) {
  const s = {
    current: signal(null),
    state: signal(null),
    bytesDone: signal(0),
    bytesTotal: signal(0),
    percent: signal(0),
    reason: signal(null),
    // With reason "not_a_file": what sits at the part file's name.
    found: signal(null),
    removeErrors: signal({}),
    useErrors: signal({}),
    confirmRemove: signal(null),
    records: signal({}),
  };
  const flights = new Map();
  const callbacks = new Set();
  const nameOf = (id) => speech.status.peek()?.models?.find((m) => m.id === id)?.name ?? id;
  const sizeOf = (id) => speech.status.peek()?.models?.find((m) => m.id === id)?.sizeBytes ?? 0;
  const putRecord = (id, patch) => {
    const before = s.records.peek()[id];
    const base = before ?? { id, modelId: id, name: nameOf(id), received: 0, total: sizeOf(id), bytesPerSec: 0, state: "running", error: null, speech: true };
    s.records.value = { ...s.records.peek(), [id]: { ...base, ...patch } };
  };
  const setError = (which, id, error) => {
    const map = { ...which.peek() };
    if (error === null) delete map[id];
    else map[id] = error;
    which.value = map;
  };

  s.onSettled = (fn) => {
    callbacks.add(fn);
    return () => callbacks.delete(fn);
  };

  s.start = async (id) => {
    if (flights.has(id) && !flights.get(id).closed) return false;
    const flight = { id, closed: false, settled: false };
    flights.set(id, flight);
    const earlier = s.records.peek()[id];
    batch(() => {
      s.current.value = id;
      s.state.value = "downloading";
      s.bytesDone.value = 0;
      s.bytesTotal.value = 0;
      s.percent.value = 0;
      s.reason.value = null;
      s.found.value = null;
      putRecord(id, { state: "running", received: earlier?.received ?? 0, total: earlier?.total || sizeOf(id), error: null, found: null });
    });
    const channel = client.channel();
    channel.onmessage = (event) => s.event(flight, event);
    try {
      await client.call("speech_model_download", { modelId: id, onEvent: channel });
      return true;
    } catch (error) {
      if (flights.get(id) === flight) flights.delete(id);
      const reason = failureReason(error);
      const found = typeof error?.found === "string" ? error.found : null;
      batch(() => {
        if (s.current.peek() === id) s.current.value = null;
        s.state.value = "failed";
        s.reason.value = reason;
        s.found.value = found;
        putRecord(id, { state: "failed", error: reason, found });
      });
      return false;
    }
  };

  s.event = (flight, event) => {
    if (flight.closed || flight.settled || !event || typeof event !== "object") return;
    const id = flight.id;
    const state = event.state;
    const done = Number(event.bytesDone) || 0;
    const total = Number(event.totalBytes) || 0;
    batch(() => {
      const earlier = s.records.peek()[id];
      putRecord(id, {
        state: RECORD_STATE[state] ?? earlier?.state ?? "running",
        received: state === "failed" ? earlier?.received ?? 0 : done,
        total: total || earlier?.total || 0,
        error: state === "failed" ? event.reason ?? "network" : null,
        found: state === "failed" ? event.found ?? null : null,
      });
      if (state !== "failed") {
        s.bytesDone.value = done;
        s.bytesTotal.value = total;
        s.percent.value = total > 0 ? Math.min(100, Math.floor((done / total) * 100)) : 0;
      }
      if (s.current.peek() === id || state === "failed") s.state.value = state;
      if (state === "failed") {
        s.reason.value = event.reason ?? "network";
        s.found.value = event.found ?? null;
      }
      if (SETTLING.has(state)) {
        flight.settled = true;
        if (state !== "failed") {
          flight.closed = true;
          if (s.current.peek() === id) s.current.value = null;
        }
      }
    });
    if (SETTLING.has(state)) {
      if (flights.get(id) === flight && state !== "failed") flights.delete(id);
      const tell = () => { for (const fn of [...callbacks]) fn(id, state); };
      // Whoever waits for a finished model reads a status that has it.
      if (state === "done") Promise.resolve(speech.loadStatus()).catch(() => {}).then(tell);
      else tell();
    }
  };

  s.inFlight = (id) => {
    const f = flights.get(id);
    return !!f && !f.closed && !f.settled;
  };
  s.anyInFlight = () => [...flights.values()].some((f) => !f.closed && !f.settled);

  s.pause = (id) => client.call("speech_model_pause", { modelId: id }).catch(() => {});
  s.resume = (id) => s.start(id);

  s.cancel = async (id) => {
    const flight = flights.get(id);
    const paused = s.records.peek()[id]?.state === "paused";
    if (!flight && !paused) return;
    if (flight) flight.closed = true;
    flights.delete(id);
    batch(() => {
      if (s.current.peek() === id) s.current.value = null;
      s.state.value = "cancelled";
      putRecord(id, { state: "cancelled" });
    });
    await client.call("speech_model_delete", { modelId: id }).catch(() => {});
  };

  s.retry = (id) => {
    const flight = flights.get(id);
    if (flight) flight.closed = true;
    flights.delete(id);
    batch(() => {
      s.state.value = null;
      s.reason.value = null;
    });
    return s.start(id);
  };

  s.clear = (id) => {
    const { [id]: _gone, ...rest } = s.records.peek();
    s.records.value = rest;
  };

  s.list = async () => {
    const rows = await optional("speech_downloads_list", {}, () => [], (c, a) => client.call(c, a)).catch(() => []);
    if (!Array.isArray(rows)) return;
    batch(() => {
      for (const row of rows) {
        const id = row?.modelId ?? row?.id;
        if (typeof id !== "string" || s.inFlight(id)) continue;
        putRecord(id, { name: row.name ?? nameOf(id), received: Number(row.received) || 0, total: Number(row.total) || 0, state: row.state ?? "paused", error: row.error ?? null, found: row.found ?? null });
      }
    });
  };

  s.remove = async (id) => {
    setError(s.removeErrors, id, null);
    try {
      await client.call("speech_model_delete", { modelId: id });
    } catch (error) {
      setError(s.removeErrors, id, error);
    }
    await speech.loadStatus();
  };

  s.use = async (id) => {
    setError(s.useErrors, id, null);
    try {
      if (DEVICE_ENGINES.has(speech.status.peek()?.installed?.id)) await settings.update({ speechEngine: "whisper" });
      await client.call("speech_model_use", { modelId: id });
    } catch (error) {
      setError(s.useErrors, id, error);
    }
    await speech.loadStatus();
  };

  s.useDevice = async () => {
    await settings.update({ speechEngine: "device" });
    await speech.loadStatus();
  };

  return s;
}

let shared = null;
export function speechModels() {
  if (!shared) {
    shared = createSpeechModels(voiceClient, dictation(), { update: (patch) => settingsStore().update(patch) });
  }
  return shared;
}

// What the speech list draws: null for nothing, else its parts.
export function speechListView(status, error, { search = "", installedOnly = false } = {}) {
  if (error) return { kind: "error" };
  if (!status) return { kind: "loading" };
  const models = Array.isArray(status.models) ? status.models : [];
  if (status.available === false || (status.installed && !models.length)) return null;
  const words = String(search).toLowerCase().split(/\s+/).filter(Boolean);
  const matches = (m) => words.every((w) => `${m.name ?? ""} ${m.id ?? ""} ${m.licence ?? ""}`.toLowerCase().includes(w));
  const found = models.filter(matches);
  if (words.length && !found.length) return null;
  const rows = installedOnly ? found.filter((m) => m.installed) : found;
  if (installedOnly && !rows.length) return { kind: "none" };
  const deviceActive = DEVICE_ENGINES.has(status.activeEngine) || DEVICE_ENGINES.has(status.installed?.id);
  const empty = !installedOnly && !words.length && !status.installed && !status.deviceSpeechAvailable && !deviceActive;
  const device = !installedOnly && status.deviceSpeechAvailable && status.deviceSpeechId !== "apple-on-device"
    ? { active: deviceActive } : null;
  return { kind: "list", rows, empty: empty ? (rows.length ? "hint" : "block") : null, device };
}

// The note under a model not yet downloaded.
export function speechNote(id, notes) {
  if (id === "whisper-base") return null;
  if (id === "whisper-large-v3-turbo-q5_0") return notes["whisper-large-v3-turbo"];
  return Object.prototype.hasOwnProperty.call(notes, id) && id !== "other" ? notes[id] : notes.other;
}
