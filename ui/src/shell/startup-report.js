// The start-up report as the shell reads it: once at start, at once when the
// app says start-up changed, and every 5 s while the app is still starting.
import { signal } from "@preact/signals";
import { call } from "../ipc/client.js";
import { STARTUP_CHANGED } from "./app-lock.js";

export const startupReport = signal(null);

export const KEY_CONDITIONS = ["at_rest_key_needs_prompt", "at_rest_no_keychain", "at_rest_missing_key"];

// The storage-key condition of a finished report, or null.
export function keyCondition(report) {
  if (!report || report.starting) return null;
  const schema = report.schema;
  if (!schema || schema.kind !== "open_failed") return null;
  return KEY_CONDITIONS.includes(schema.code) ? schema.code : null;
}

export function followStartupReport(callFn = call, target = typeof window === "undefined" ? null : window) {
  let timer = null;
  let live = true;
  const read = async () => {
    if (timer) clearTimeout(timer);
    timer = null;
    try {
      const report = await callFn("startup_state");
      if (!live) return;
      startupReport.value = report;
      if (report?.starting) timer = setTimeout(read, 5000);
    } catch {
      if (live) timer = setTimeout(read, 5000);
    }
  };
  const changed = () => {
    if (live && startupReport.peek()?.starting !== false) read();
  };
  target?.addEventListener(STARTUP_CHANGED, changed);
  read();
  return () => {
    live = false;
    if (timer) clearTimeout(timer);
    target?.removeEventListener(STARTUP_CHANGED, changed);
  };
}

// The storage-key retry: ask the app to try the key again, then wait for
// the start-up attempt it began to finish. Answers "reload" when the
// condition is gone, "failed" otherwise.
export async function keyRetry(command, condition, { callFn = call, wait = (ms) => new Promise((r) => setTimeout(r, ms)), reads = 1800 } = {}) {
  try {
    const began = await callFn(command);
    if (began !== true) {
      const report = await callFn("startup_state");
      return report && !report.starting && keyCondition(report) !== condition ? "reload" : "failed";
    }
    for (let i = 0; i < reads; i += 1) {
      await wait(500);
      let report;
      try {
        report = await callFn("startup_state");
      } catch {
        continue;
      }
      if (report && !report.starting) return keyCondition(report) === condition ? "failed" : "reload";
    }
    return "failed";
  } catch {
    return "failed";
  }
}

// The key-lost erase with its 35 s deadline. The deadline is not the end
// of the erase: onLate tells the page it has not finished, and a later
// success still reloads.
export function eraseLostKey({ callFn = call, setTimer = (f, ms) => setTimeout(f, ms), clearTimer = clearTimeout, onDone, onFailed, onLate }) {
  let late = false;
  const timer = setTimer(() => {
    late = true;
    onLate();
  }, 35_000);
  return callFn("data_wipe", { confirm: "ERASE", removeModels: false, keyLost: true }).then(
    () => {
      clearTimer(timer);
      onDone();
    },
    (error) => {
      clearTimer(timer);
      onFailed(error, late);
    },
  );
}
