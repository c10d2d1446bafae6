// The keys other apps use for the local API: the list, making one (its
// secret is held only until the copy dialog closes) and revoking one.
import { signal } from "@preact/signals";
import { intlLocale } from "../strings/formats.js";

export const MAX_KEYS = 20;
export const MAX_NAME = 60;

const codePoints = (s) => [...s].length;

// The sentence a failed make or revoke carries: the app's own words,
// white space collapsed.
export function keyFailureReason(error) {
  const tidy = (s) => String(s).replace(/\s+/g, " ").trim();
  if (typeof error === "string" && tidy(error)) return tidy(error);
  if (error && typeof error === "object") {
    for (const field of ["message", "reason", "kind"]) {
      if (typeof error[field] === "string" && tidy(error[field])) return tidy(error[field]);
    }
  }
  return null;
}

// Which check a new key's name fails, or null: "empty", "long" or "limit".
export function nameProblem(name, count) {
  const n = String(name ?? "").trim();
  if (n === "") return "empty";
  if (codePoints(n) > MAX_NAME) return "long";
  if (count >= MAX_KEYS) return "limit";
  return null;
}

export function scopesFor(memory) {
  return memory ? ["chat", "memory:read"] : ["chat"];
}

export function readsMemory(key) {
  return Array.isArray(key?.scopes) && key.scopes.includes("memory:read");
}

// "Made" and "Used" dates: day, short month, year in the page's language.
export function shortDate(ms, lang = "en") {
  try {
    return new Intl.DateTimeFormat(intlLocale(lang), { day: "numeric", month: "short", year: "numeric" }).format(new Date(ms));
  } catch {
    return new Date(ms).toISOString().slice(0, 10);
  }
}

// "never", "now" (within the last minute) or the date it was last used.
export function lastUse(key, nowMs) {
  const used = key?.lastUsedMs;
  if (typeof used !== "number") return { kind: "never" };
  if (nowMs - used < 60_000) return { kind: "now" };
  return { kind: "date", ms: used };
}

function validKey(k) {
  return k && typeof k.id === "string" && typeof k.name === "string";
}

export function createKeysStore({ client }) {
  const state = signal({ status: "idle", keys: [], error: null, revokeError: null, justCreated: null });
  const set = (patch) => { state.value = { ...state.peek(), ...patch }; };
  let loadSeq = 0;

  async function load() {
    const seq = ++loadSeq;
    set({ status: state.peek().status === "ready" ? "ready" : "loading" });
    try {
      const list = await client.call("local_api_keys_list");
      if (seq !== loadSeq) return;
      set({ status: "ready", keys: (Array.isArray(list) ? list : []).filter(validKey), error: null });
    } catch (error) {
      if (seq !== loadSeq) return;
      set({ status: "failed", error: keyFailureReason(error) ?? "unreadable" });
    }
  }

  // {ok} or {problem} ("empty", "long", "limit") or {failure: reason|null}.
  async function create(name, memory) {
    const s = state.peek();
    const problem = nameProblem(name, s.keys.length);
    if (problem) return { problem };
    const trimmed = String(name).trim();
    const scopes = scopesFor(memory);
    let answer;
    try {
      answer = await client.call("local_api_key_create", { name: trimmed, scopes });
    } catch (error) {
      return { failure: keyFailureReason(error) };
    }
    const key = answer?.key;
    if (!validKey(key) || typeof answer?.secret !== "string" || answer.secret === "") return { failure: null };
    const now = state.peek();
    set({
      keys: [key, ...now.keys.filter((k) => k.id !== key.id)],
      justCreated: { id: key.id, name: key.name, scopes: key.scopes ?? scopes, secret: answer.secret },
    });
    return { ok: true, id: key.id };
  }

  // The secret is gone from the page once the dialog closes.
  function forgetSecret() {
    set({ justCreated: null });
  }

  // {revoked: true} when the key is gone, else {revoked: false, message}.
  async function revoke(id) {
    set({ revokeError: null });
    let answer;
    let message = null;
    try {
      answer = await client.call("local_api_key_revoke", { id });
    } catch (error) {
      message = keyFailureReason(error);
    }
    // The list decides: a key still listed still works, whatever the answer said.
    let gone = answer === true;
    try {
      const list = await client.call("local_api_keys_list");
      const keys = (Array.isArray(list) ? list : []).filter(validKey);
      gone = !keys.some((k) => k.id === id);
      set({ keys, status: "ready", error: null });
    } catch {
      if (gone) set({ keys: state.peek().keys.filter((k) => k.id !== id) });
    }
    if (gone) return { revoked: true };
    set({ revokeError: { id, message } });
    return { revoked: false, message };
  }

  // Every call a key lets in is a local API row of the network ledger, and
  // its last use is stamped before the row is written: while the list is
  // shown, each such row reads the list again. One subscription per run.
  let shown = 0;
  let watching = false;
  function show() {
    shown += 1;
    if (!watching && client.channel) {
      watching = true;
      const channel = client.channel();
      channel.onmessage = (entry) => {
        if (shown > 0 && entry?.purpose === "local_api" && entry.outcome !== "denied") load();
      };
      Promise.resolve(client.call("network_events", { onEvent: channel })).catch(() => { watching = false; });
    }
    return () => { shown = Math.max(0, shown - 1); };
  }

  return { state, load, create, forgetSecret, revoke, show };
}
