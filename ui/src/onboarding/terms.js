// The terms state: whether the current terms are accepted, the one save of
// an answer at a time, and the action waiting for that answer. A save that
// hangs lets the person go on for this run; it still counts if it lands.
import { signal, batch } from "@preact/signals";

export const TERMS_VERSION = "1.1.0";
export const SAVE_LIMIT_MS = 10000;
const STILL_STARTING = "Tolvar is still starting";

const kindOf = (e) => (e && typeof e === "object" ? e.kind : null);
const reasonOf = (e) => (e && typeof e === "object" ? e.reason ?? e.message ?? "" : String(e ?? ""));
export const stillStarting = (e) => kindOf(e) === "app_locked" && reasonOf(e) === STILL_STARTING;

// Reads settings, asking again every 250 ms while the app is still starting.
export async function readSettings(call, wait, { tries = 240, extra = () => false } = {}) {
  for (let i = 0; ; i += 1) {
    try {
      return await call("settings_get", {});
    } catch (error) {
      if (i + 1 >= tries || !(stillStarting(error) || extra(error, i))) throw error;
      await wait(stillStarting(error) ? 250 : 100);
    }
  }
}

export function createTerms({ call, wait, setTimer, clearTimer, log = console.error, keyTrouble = () => false, texts }) {
  const s = {
    state: signal("unknown"), changed: signal(false), notice: signal(null), saveFailed: signal(false),
    saving: signal(null), sheetOpen: signal(false),
  };
  let pending = null;

  s.read = async () => {
    try {
      const settings = await readSettings(call, wait);
      batch(() => {
        const stored = settings?.termsAccepted ?? null;
        s.state.value = stored === TERMS_VERSION ? "accepted" : "show";
        s.changed.value = typeof stored === "string" && stored !== "" && stored !== TERMS_VERSION;
      });
    } catch (error) {
      batch(() => {
        if (!keyTrouble()) {
          log(`tolvar terms: could not read the stored answer: ${[kindOf(error) ?? "error", reasonOf(error)].join(": ")}`);
          s.notice.value = texts().readFailed;
        }
        s.state.value = "show";
      });
    }
  };

  const accepted = () => {
    batch(() => {
      s.state.value = "accepted";
      s.changed.value = false;
    });
  };

  function runPending() {
    const action = pending;
    pending = null;
    if (action) action();
  }

  // true when saved in time.
  s.save = async (which = "card") => {
    if (s.saving.peek()) return false;
    batch(() => {
      s.saving.value = which;
      s.notice.value = null;
      s.saveFailed.value = false;
    });
    let timer = null;
    const timeout = new Promise((resolve) => {
      timer = setTimer(() => resolve("timeout"), SAVE_LIMIT_MS);
    });
    const saving = call("settings_set", { patch: { termsAccepted: TERMS_VERSION } }).then(
      () => {
        accepted();
        return "saved";
      },
      (error) => ({ error }),
    );
    const outcome = await Promise.race([saving, timeout]);
    clearTimer(timer);
    s.saving.value = null;
    if (outcome === "saved") {
      runPending();
      return true;
    }
    if (outcome === "timeout") log(`tolvar terms: the save did not finish in ${SAVE_LIMIT_MS} ms`);
    else log(`tolvar terms: could not save the answer: ${reasonOf(outcome.error) || kindOf(outcome.error)}`);
    batch(() => {
      s.notice.value = texts().saveFailed;
      s.saveFailed.value = true;
    });
    return false;
  };

  // Runs the action once the terms are accepted.
  s.acceptThen = (action, which = "card") => {
    if (s.saving.peek()) return false;
    if (s.state.peek() === "accepted") {
      action();
      return true;
    }
    pending = action;
    s.save(which);
    return true;
  };

  // For this run only: nothing is stored, the question comes back.
  s.continueForNow = () => {
    batch(() => {
      accepted();
      s.notice.value = null;
      s.saveFailed.value = false;
    });
    runPending();
  };

  s.reset = () => {
    pending = null;
    batch(() => {
      s.state.value = "unknown";
      s.notice.value = null;
      s.saveFailed.value = false;
    });
  };

  return s;
}
