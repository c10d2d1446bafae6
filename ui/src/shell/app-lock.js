// The app-lock client: the page's one store of the lock state. It reads the
// status at once, then every 500 ms while starting or locked and every 15 s
// while open; each applied status schedules exactly one next read. The app
// raises STARTUP_CHANGED when start-up settles, read at once; the poll stays
// for a page that misses it.
import { signal, batch } from "@preact/signals";
import { appLockText as t } from "../strings/tables/app-lock.js";

const OPEN_LIKE = ["off", "open", "unavailable"];
const ACTIVITY_GAP_MS = 30_000;
export const STARTUP_CHANGED = "tolvar:startup-changed";

export function passwordProblem(password, again) {
  const n = [...String(password)].length;
  if (n < 8) return t.tooShort;
  if (n > 256) return t.tooLong;
  if (again !== undefined && password !== again) return t.mismatch;
  return null;
}

export function createAppLockClient({
  call,
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (h) => clearTimeout(h),
  now = () => Date.now(),
  keepDraft = () => {},
  target = typeof window === "undefined" ? null : window,
} = {}) {
  const c = {
    gate: signal("starting"),
    status: signal(null),
    error: signal(null),
    busy: signal(false),
  };
  let timer = null;
  let started = false;
  let opened = false;
  let lastActivity = -Infinity;
  const firstOpen = [];
  const listeners = [];

  const schedule = (ms) => {
    if (timer !== null) clearTimer(timer);
    timer = setTimer(() => {
      timer = null;
      c.refresh();
    }, ms);
  };

  c.apply = (status) => {
    const state = status?.state;
    const was = c.gate.peek();
    if (was === "open" && !OPEN_LIKE.includes(state)) keepDraft();
    let runFirst = false;
    batch(() => {
      c.status.value = status;
      if (OPEN_LIKE.includes(state)) {
        c.gate.value = "open";
        if (!opened) {
          opened = true;
          runFirst = true;
        }
      } else if (state === "locked") {
        if (was !== "locked") c.error.value = null;
        c.gate.value = "locked";
      } else {
        c.gate.value = "starting";
      }
    });
    if (runFirst) for (const action of firstOpen.splice(0)) action();
    schedule(OPEN_LIKE.includes(state) ? 15_000 : 500);
  };

  c.refresh = async () => {
    try {
      c.apply(await call("app_lock_status"));
    } catch (error) {
      if (c.gate.peek() === "open") c.gate.value = "starting";
      schedule(c.isLockedError(error, false) ? 0 : 500);
    }
  };

  c.onFirstOpen = (action) => {
    if (opened) action();
    else firstOpen.push(action);
  };

  c.isLockedError = (error, refresh = true) => {
    const locked = !!error && typeof error === "object" && error.kind === "app_locked";
    if (locked && refresh) c.refresh();
    return locked;
  };

  c.unlockPassword = async (password) => {
    batch(() => {
      c.busy.value = true;
      c.error.value = null;
    });
    try {
      const ok = await call("app_lock_unlock", { password });
      if (ok === true) await c.refresh();
      else {
        c.error.value = t.wrongPassword;
        schedule(500);
      }
    } catch {
      await c.refresh();
      c.error.value = t.checkFailed;
    } finally {
      c.busy.value = false;
    }
  };

  c.lockNow = async () => {
    c.error.value = null;
    try {
      const reply = await call("app_lock_lock_now");
      if (reply && typeof reply.state === "string") c.apply(reply);
      else await c.refresh();
    } catch (error) {
      c.error.value = t.lockFailed;
      if (c.gate.peek() === "open") schedule(15_000);
      throw error;
    }
  };

  c.noteActivity = () => {
    if (c.gate.peek() !== "open") return;
    const at = now();
    if (at - lastActivity < ACTIVITY_GAP_MS) return;
    lastActivity = at;
    call("app_lock_activity").catch(() => c.refresh());
  };

  const withBusy = async (command, args, failText) => {
    c.busy.value = true;
    try {
      c.apply(await call(command, args));
      c.error.value = null;
      return true;
    } catch (error) {
      c.error.value = typeof failText === "function" ? failText(error) : failText;
      return false;
    } finally {
      c.busy.value = false;
    }
  };
  const wrongOr = (text) => (error) => (error && typeof error === "object" && error.reason === t.wrongPassword ? t.wrongPassword : text);
  c.enable = (password) => withBusy("app_lock_enable", { password }, t.enableFailed);
  c.disable = (current) => withBusy("app_lock_disable", { current }, wrongOr(t.disableFailed));
  c.changePassword = (current, password) => withBusy("app_lock_change_password", { current, password }, wrongOr(t.changeFailed));
  c.setIdle = (minutes) => withBusy("app_lock_set_idle", { minutes }, t.idleFailed);
  c.clearError = () => {
    c.error.value = null;
  };
  // No biometric unlock on this platform.
  c.takeAutoBiometric = () => false;

  c.start = () => {
    if (started) return;
    started = true;
    c.refresh();
    if (!target) return;
    const later = () => setTimer(() => c.refresh(), 250);
    const visible = () => {
      if (typeof document === "undefined" || document.visibilityState === "visible") later();
    };
    const activity = () => c.noteActivity();
    const add = (on, name, fn, opts) => {
      on.addEventListener(name, fn, opts);
      listeners.push(() => on.removeEventListener(name, fn, opts));
    };
    add(target, "focus", later);
    add(target, STARTUP_CHANGED, () => {
      if (c.gate.peek() === "starting") c.refresh();
    });
    if (typeof document !== "undefined") add(document, "visibilitychange", visible);
    for (const name of ["click", "keydown", "scroll", "touchstart"]) add(target, name, activity, { capture: true, passive: true });
  };

  c.stop = () => {
    started = false;
    if (timer !== null) clearTimer(timer);
    timer = null;
    for (const off of listeners.splice(0)) off();
  };

  return c;
}
