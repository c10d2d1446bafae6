// The update check as About shows it: the last result, the install prompt
// and its outcome. Module-level, so leaving About keeps what was found.
import { signal, effect } from "@preact/signals";
import { call } from "../ipc/client.js";
import { notAFileText } from "../ipc/errors.js";

export function createUpdateStore({ client }) {
  const state = signal({ result: null, fromStart: false, seq: 0, answered: 0, outcome: null, checking: false, installing: false });
  const set = (patch) => { state.value = { ...state.peek(), ...patch }; };
  let started = false;

  const fresh = (result, fromStart) => {
    set({ result: result && typeof result === "object" ? result : null, fromStart, seq: state.peek().seq + 1, outcome: null });
  };

  // The run's automatic look-up; the app decides whether it may run.
  async function startCheck() {
    if (started) return;
    started = true;
    try {
      const answer = await client.call("update_start_check");
      if (answer?.ran && answer.result) fresh(answer.result, true);
    } catch {
      // The automatic look-up says nothing when it fails; Check now does.
    }
  }

  async function checkNow() {
    if (state.peek().checking) return;
    set({ checking: true });
    try {
      fresh(await client.call("update_check_now"), false);
    } catch {
      fresh({ kind: "failed" }, false);
    }
    set({ checking: false });
  }

  async function install() {
    if (state.peek().installing) return;
    set({ installing: true });
    let outcome;
    try {
      outcome = await client.call("update_install_now");
    } catch {
      outcome = { kind: "failed" };
    }
    const kind = ["declined", "installed", "bad_signature", "failed"].includes(outcome?.kind) ? outcome.kind : "failed";
    // A refused install is answered: the prompt does not come back for it.
    set({ installing: false, outcome: { ...outcome, kind }, answered: kind === "failed" ? state.peek().answered : state.peek().seq });
  }

  async function decline() {
    const seq = state.peek().seq;
    set({ answered: seq, outcome: { kind: "declined" } });
    try { await client.call("update_install_decline"); } catch { /* the offer ends with the run anyway */ }
  }

  return { state, startCheck, checkNow, install, decline };
}

// Whether the install prompt shows: a newer version with a package for
// this platform, from a check the person asked for, not yet answered.
export function promptShows(s) {
  const r = s.result;
  if (!r || r.kind !== "newer" || !r.package || s.fromStart) return false;
  return s.answered !== s.seq;
}

// The line under "Check now".
export function resultLine(s, t) {
  if (s.checking) return t.checking;
  const o = s.outcome;
  if (o?.kind === "bad_signature") return typeof o.sentence === "string" && o.sentence ? o.sentence : t.badSignature;
  if (o?.kind === "failed" && s.result?.kind === "newer") {
    // Something other than a file at the package's name is said in the page's words, not the app's.
    if (typeof o.found === "string" && o.found) return `${t.installFailed} ${notAFileText({ kind: "not_a_file", found: o.found }, "retry")}`;
    return typeof o.reason === "string" && o.reason ? `${t.installFailed} ${o.reason}` : t.installFailed;
  }
  const r = s.result;
  if (!r) return null;
  if (r.kind === "failed" && typeof t.checkFailedWhy?.[r.reason] === "string") return t.checkFailedWhy[r.reason];
  if (typeof r.sentence === "string" && r.sentence) return r.sentence;
  if (r.kind === "newer") return t.newer.replace("{version}", String(r.version ?? ""));
  return t.checkFailed;
}

// Runs the automatic look-up once the app has finished starting.
export function startCheckWhenStarted(store, report) {
  let stop = null;
  stop = effect(() => {
    const r = report.value;
    if (r && !r.starting) {
      store.startCheck();
      queueMicrotask(() => stop?.());
    }
  });
  return () => stop?.();
}

let shared = null;
export function updateStore() {
  shared ??= createUpdateStore({ client: { call } });
  return shared;
}
