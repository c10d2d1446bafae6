// The due-notice runner: every minute while the window is open it asks the
// app what falls due today and has not been told, and shows each as a
// desktop notice. A notice that fails to show waits for the next scan; one
// shown while the window is in the background opens its card when the
// window comes forward.
import { signal } from "@preact/signals";
import { commitmentText as t } from "../strings/tables/commitments.js";
import { fill } from "../strings/language.js";
import { localToday, shownWho } from "./ledger-store.js";

export const SCAN_MS = 60_000;
export const noticesBlocked = signal(false);

export function noticeFor(n) {
  return { title: t.noticeTitle, body: fill(t.noticeBody, { what: n.what, toWhom: shownWho(n.toWhom) }) };
}

// env: call (app commands), plugin (framework services), hasFocus,
// onFocus(fn) → off, open(id), today, setTimer/clearTimer, log, and
// wanted() → false while reminder notices are turned off.
export function startDueNotices(env) {
  const failed = [];
  let kept = null;
  const today = env.today ?? (() => localToday());

  const scan = async () => {
    try {
      const settings = await env.call("settings_get", {});
      if (settings?.dueNotifications === false) return void (noticesBlocked.value = false);
      if (settings?.onboardingDone === false || env.wanted?.() === false) return;
      const granted = await env.plugin("plugin:notification|is_permission_granted", {});
      if (granted === false) return void (noticesBlocked.value = true);
      if (granted !== true) {
        const date = today();
        const list = failed.length ? [] : await env.call("ledger_due_list", { asOfDate: date });
        if (!failed.length && !list.some((e) => e.commitment.due_date === date)) return;
        const answer = await env.plugin("plugin:notification|request_permission", {});
        noticesBlocked.value = answer !== "granted";
        if (answer !== "granted") return;
      }
      const fresh = await env.call("ledger_due_notices", { asOfDate: today() });
      const waiting = failed.splice(0, failed.length);
      for (const n of [...waiting, ...(Array.isArray(fresh) ? fresh : [])]) {
        try {
          await env.plugin("plugin:notification|notify", { ...noticeFor(n), icon: env.icon ?? "" });
          if (!env.hasFocus()) kept = n.commitmentId;
        } catch {
          failed.push(n);
          (env.log ?? console.warn)("Could not show a due notice");
        }
      }
    } catch {
      // Any other failure ends this scan quietly; the next one tries again.
    }
  };

  const offFocus = env.onFocus(() => {
    if (kept === null) return;
    const id = kept;
    kept = null;
    env.open(id);
  });
  scan();
  const timer = env.setTimer(() => scan(), SCAN_MS);
  return {
    scan,
    waiting: () => failed.length,
    stop: () => {
      env.clearTimer(timer);
      offFocus();
    },
  };
}
