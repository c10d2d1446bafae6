// The front end's one road to the app: the timed call over the "tolvar"
// script message handler, channels, optional-command fallbacks and the
// launch flags. Every failure reaches the caller unchanged: a text, or an
// error object whose `kind` is a text.
import { Channel, deliver } from "./channel.js";

if (typeof window !== "undefined") {
  window.__TOLVAR_IPC__ = window.__TOLVAR_IPC__ || {};
  window.__TOLVAR_IPC__.deliver = deliver;
}

// Channels travel as their "__CHANNEL__:id" text.
function wireArgs(args) {
  const out = {};
  for (const [key, value] of Object.entries(args || {})) {
    out[key] = value instanceof Channel ? value.toJSON() : value;
  }
  return out;
}

function bridge() {
  const handler = typeof window !== "undefined" && window.webkit?.messageHandlers?.tolvar;
  if (!handler) throw new Error("the app bridge is not available");
  return handler;
}

export async function invoke(command, args = {}, post = (m) => bridge().postMessage(m)) {
  const reply = JSON.parse(await post({ cmd: command, args: wireArgs(args) }));
  if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
  return reply.ok;
}

// Diagnostics plug in here; while they are off a call reads no clock.
export const diagnostics = { enabled: () => false, recordCall: () => {} };

function now() {
  return typeof performance !== "undefined" && performance.now ? performance.now() : Date.now();
}

export async function call(command, args = {}) {
  if (!diagnostics.enabled()) return invoke(command, args);
  const start = now();
  try {
    const result = await invoke(command, args);
    diagnostics.recordCall(command, now() - start, "ok");
    return result;
  } catch (error) {
    diagnostics.recordCall(command, now() - start, "err", error);
    throw error;
  }
}

// fn before the next frame is painted. A hidden window paints no frames:
// there fn runs at once, and text held when the window was hidden is taken
// in by the reply's next other event or the first frame once it shows.
function beforeNextPaint(fn) {
  if (typeof document !== "undefined" && document.hidden) fn();
  else requestAnimationFrame(fn);
}

// Whether a reply holds the same as the one held: a store keeps what it
// drew, so an unchanged answer draws nothing again.
export function sameAnswer(a, b) {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

// fn once the next frame has been painted, so what it asks for cannot hold
// that frame back; at once in a hidden window, which paints none.
export function afterNextPaint(fn) {
  if (typeof document !== "undefined" && document.hidden) fn();
  else requestAnimationFrame(() => setTimeout(fn, 0));
}

export const appClient = {
  call,
  channel: () => new Channel(),
  ingestChannel: () => new Channel(),
  ocrChannel: () => new Channel(),
  modelCheckChannel: () => new Channel(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (handle) => clearTimeout(handle),
  frame: beforeNextPaint,
  openThread: (id) => {
    window.location.hash = id ? "#/chat/" + encodeURIComponent(id) : "#/chat";
  },
};

export const settingsCall = { call };
export const modelsClient = { call, channel: () => new Channel() };
export const networkClient = {
  call,
  consentChannel: () => new Channel(),
  eventsChannel: () => new Channel(),
  setTimer: appClient.setTimer,
  clearTimer: appClient.clearTimer,
  afterPaint: afterNextPaint,
  now: () => Date.now(),
};
export const linkClient = { call };
export const voiceClient = { call, channel: () => new Channel() };
export const backupClient = { call, channel: () => new Channel() };
export const serversClient = { call };
export const appLockClient = { call };
export const logsCall = { call };
export const toolApprovalClient = { call };
export const picturesClient = { call: invoke };
export const localApiClient = { call: invoke };
export const quickAskClient = {
  call: invoke,
  channel: (onmessage) => new Channel(onmessage),
  hide: () => invoke("quick_ask_close"),
  openMain: (threadId) => invoke("quick_ask_open_main", { threadId }),
};

// A command that a build or a window may not offer answers its fallback.
export function isAbsentCommand(error, command) {
  if (typeof error !== "string" || !error.includes(command)) return false;
  const text = error.toLowerCase();
  return text.includes("not found") || text.includes("not allowed");
}

export async function optional(command, args, fallback, callFn = call) {
  try {
    return await callFn(command, args);
  } catch (error) {
    if (isAbsentCommand(error, command)) return typeof fallback === "function" ? fallback() : fallback;
    throw error;
  }
}

// A channel command: true once the app took the channel, false when absent.
async function optionalChannel(command, onEvent, callFn = call) {
  try {
    await callFn(command, { onEvent });
    return true;
  } catch (error) {
    if (isAbsentCommand(error, command)) return false;
    throw error;
  }
}

export const optionalCommands = {
  engineWarm: (modelId, c) => optional("engine_warm", { modelId }, null, c),
  engineWarmEvents: (onEvent, c) => optionalChannel("engine_warm_events", onEvent, c),
  systemModelDownload: (c) => optional("system_model_download", {}, null, c),
  systemModelStatus: (c) => optional("system_model_status", {}, null, c),
  systemModelEvents: (onEvent, c) => optionalChannel("system_model_events", onEvent, c),
  downloadSpaceCheck: (modelId, c) => optional("download_space_check", { modelId }, null, c),
  networkMetered: (c) => optional("network_metered", {}, () => ({ metered: false, wifiAskOverBytes: 1000000000 }), c),
  downloadsWaitForWifi: (modelId, c) => optional("downloads_wait_for_wifi", { modelId }, null, c),
  modelSpeedLabel: (modelId, c) => optional("model_speed_label", { modelId }, null, c),
  chatSendWaiting: (args, c) => optional("chat_send_waiting", args, null, c),
  chatWaitingRemove: (messageId, c) => optional("chat_waiting_remove", { messageId }, false, c),
  chatWaitingList: (c) => optional("chat_waiting_list", {}, () => [], c),
  chatBackgroundEvents: (onEvent, c) => optionalChannel("chat_background_events", onEvent, c),
};

// The typed command module.
export const commands = {
  buildInfo: () => call("build_info"),
  custodyRefresh: () => call("custody_refresh"),
  dataId: () => call("data_id"),
  dataWipe: async (confirm, removeModels, keyLost) => {
    const args = { confirm, removeModels };
    if (keyLost === true) args.keyLost = true;
    await settingsCall.call("data_wipe", args);
  },
  exportCheckCloudFolder: (destination) => call("memory_export_check_cloud_folder", { destination }),
  feedbackDeviceLabel: () => call("feedback_device_label"),
  feedbackDiscardDraft: () => call("feedback_discard_draft"),
  feedbackKeepDraft: (question, taskChoice, screenshotPng) => call("feedback_keep_draft", { question, taskChoice, screenshotPng }),
  feedbackLatestAsk: () => call("feedback_latest_ask"),
  feedbackLoadDraft: () => call("feedback_load_draft"),
  feedbackMarkWrong: (requestId) => call("feedback_mark_wrong", { requestId }),
  feedbackNoteScreen: (screen) => call("feedback_note_screen", { screen }),
  feedbackResetCounts: () => call("feedback_reset_counts"),
  feedbackSave: (destination, question, taskChoice, screenshotPng, commit) =>
    call("feedback_save", { destination, question, taskChoice, screenshotPng, commit }),
  memoryExport: (destination) => call("memory_export", { destination }),
  memoryExportCancel: () => call("memory_export_cancel"),
  memoryExportMarkdown: (destination) => call("memory_export_markdown", { destination }),
  modelState: () => call("model_state"),
  quickPromptsGet: () => call("quick_prompts_get"),
  quickPromptsSet: (json) => call("quick_prompts_set", { json }),
  reportStartupSmoke: (ok, modelState, error) =>
    call("report_startup_smoke", { ok, modelState: modelState ?? null, error: error ?? null }),
  settingsStorageProtectionGet: () => call("settings_storage_protection_get"),
  settingsStorageProtectionSet: (enabled) => call("settings_storage_protection_set", { enabled }),
  startupState: () => call("startup_state"),
};

// Launch flags: read at most once per page; only a value that is exactly
// true is on.
const flags = { on: new Set(), loaded: false, reading: null };

export function readLaunchFlags(callFn = call, wait = (ms) => new Promise((r) => setTimeout(r, ms))) {
  if (flags.reading) return flags.reading;
  flags.reading = (async () => {
    const keep = (result) => {
      for (const [name, value] of Object.entries(result?.flags ?? {})) if (value === true) flags.on.add(name);
    };
    try {
      keep(await callFn("launch_flags", {}));
    } catch (error) {
      console.warn("[launch_flags] startup read failed:", error);
      const text = error && typeof error === "object" ? (error.reason ?? error.message ?? "") : "";
      const starting = (error && typeof error === "object" && error.kind === "app_locked") ||
        (typeof text === "string" && text.toLowerCase().includes("still starting"));
      if (starting) {
        await wait(150);
        try {
          keep(await callFn("launch_flags", {}));
        } catch (again) {
          console.warn("[launch_flags] startup retry failed:", again);
        }
      }
    }
    flags.loaded = true;
  })();
  return flags.reading;
}

export const launchFlags = {
  read: readLaunchFlags,
  isOn: (name) => flags.on.has(name),
  get loaded() {
    return flags.loaded;
  },
  // Tests start from a fresh page.
  _reset: () => {
    flags.on.clear();
    flags.loaded = false;
    flags.reading = null;
  },
};

export { Channel, deliver };
