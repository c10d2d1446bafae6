// The window's one schedules store on the app's client, and the runner
// wired to the main window: its visibility, the terms state and the clock.
import { effect, untracked } from "@preact/signals";
import { appClient, launchFlags } from "../ipc/client.js";
import { termsStore } from "../onboarding/stores.js";
import { isHandheld } from "../platform/device.js";
import { createSchedulesStore } from "./schedules-store.js";
import { scan, startScheduleRunner } from "./schedule-runner.js";

let store = null;
export function schedulesStore() {
  if (!store) store = createSchedulesStore(appClient);
  return store;
}

const accepted = () => termsStore().state.value === "accepted";

function runnerEnv(now = () => Date.now()) {
  return {
    call: (cmd, args) => appClient.call(cmd, args),
    now,
    flagOn: () => launchFlags.isOn("schedules"),
    termsAccepted: () => termsStore().state.peek() === "accepted",
    handheld: isHandheld,
    hidden: () => document.visibilityState === "hidden",
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h),
    onVisible: (fn) => {
      const on = () => {
        if (document.visibilityState === "visible") fn();
      };
      document.addEventListener("visibilitychange", on);
      return () => document.removeEventListener("visibilitychange", on);
    },
    // Only the terms state is watched; what the scan reads is not.
    watchTerms: (fn) => effect(() => {
      const now = accepted();
      untracked(() => fn(now));
    }),
  };
}

// Answers its stop function.
export function startAppScheduleRunner() {
  return startScheduleRunner(runnerEnv());
}

// Test builds: one scan as if the clock read `at` (ms).
export function scanAt(at) {
  return scan(runnerEnv(() => at));
}
