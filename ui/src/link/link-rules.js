// The Sharing section's pure rules: error sentences, the status line, the
// typed code and pasted QR text, device and speed words, sync lines and the
// time words. Every function takes its string table, so tests read the
// same sentences the page shows.
import { fill } from "../strings/language.js";
import { errorText } from "../ipc/errors.js";
import { isAbsentCommand } from "../ipc/client.js";
import { intlLocale } from "../strings/formats.js";

export const SWITCH_LIMIT_MS = 15000;
export const POLL_MS = 2000;
export const PEER_LIMIT = 5;
const KINDS = ["computer", "phone", "tablet"];

// The page's own limit on a switch, told apart from the app's errors.
export const SWITCH_TIMEOUT = Object.freeze({ kind: "switch_timeout" });

// A command this build does not have: unknown to the app's table, not
// granted to this window, or listed with no body yet.
export function commandAbsent(error, command) {
  return isAbsentCommand(error, command) || error?.kind === "not_implemented";
}

export function kindWord(kind, t) {
  return t.kinds[KINDS.includes(kind) ? kind : "computer"];
}

const CUSTODY = "storage custody is not verified";

function textOf(error) {
  if (typeof error === "string") return error;
  if (error && typeof error === "object") return [error.reason, error.message, error.detail].find((v) => typeof v === "string" && v !== "") ?? "";
  return "";
}

// One sentence for a failed link command. `device` is the kind of the device
// the action concerned; `joining` words "unreachable" for a typed code.
export function linkErrorText(error, t, { device = "computer", joining = false } = {}) {
  if (error === SWITCH_TIMEOUT) return t.errors.tooLong;
  const said = textOf(error);
  if (said.includes(CUSTODY) || (error?.kind === "write_blocked" && said === "")) return t.errors.storage;
  if (error?.kind === "device_link") {
    const word = kindWord(device, t);
    switch (error.code) {
      case "unreachable": return joining ? t.errors.joinUnreachable : fill(t.errors.unreachable, { device: word });
      case "blocked": return t.errors.blocked;
      case "pair_closed": return t.errors.pairClosed;
      case "not_paired": return fill(t.errors.notPaired, { device: word });
      case "busy": return fill(t.errors.busy, { device: word });
      default: return said || t.errors.stopped;
    }
  }
  if (typeof error === "string") return error === "" ? t.errors.stopped : error;
  return error && typeof error === "object" ? errorText(error) : t.errors.stopped;
}

// The status line under the switch.
export function statusLine({ status, phase, unreadable }, t) {
  if (phase === "enabling") return t.status.turningOn;
  if (phase === "disabling") return t.status.turningOff;
  if (!status) return unreadable ? t.errors.stopped : t.status.reading;
  if (!status.enabled) return t.status.off;
  if (!status.serving) return t.status.notListening;
  if (status.paused) return t.status.paused;
  const names = Array.isArray(status.connectedNames) ? status.connectedNames : [];
  if (names.length === 1) return fill(t.status.sharingOne, { name: names[0] });
  if (names.length > 1) return fill(t.status.sharingMany, { count: names.length });
  const paired = Number(status.pairedCount) || 0;
  if (paired === 0) return t.status.waiting;
  return paired === 1 ? t.status.pairedOne : fill(t.status.pairedMany, { count: paired });
}

// "ABCDEFGHIJKLMNOPQRS" shows as "ABCD-EFGH-IJKL-MNOP".
export function shortDeviceId(id) {
  const head = String(id ?? "").slice(0, 16);
  return head.match(/.{1,4}/g)?.join("-") ?? "";
}

const ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// The white space the app drops from a typed code.
const SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/gu;

const EDGE = new RegExp(`^(?:${SPACE.source})+|(?:${SPACE.source})+$`, "gu");
export function trimSpace(text) {
  return String(text ?? "").replace(EDGE, "");
}

// A typed code in its canonical form, or null. Look-alike characters are
// not mapped, as in the app: "O", "I", "0" and "1" make a text not a code.
export function normalizeCode(text) {
  const kept = String(text ?? "").replace(SPACE, "").replace(/-/g, "").replace(/[a-z]/g, (c) => c.toUpperCase());
  if (kept.length !== 12 || [...kept].some((c) => !ALPHABET.includes(c))) return null;
  return `${kept.slice(0, 4)}-${kept.slice(4, 8)}-${kept.slice(8)}`;
}

// A pasted QR text: "tolvar-link/1|CODE|ID[|ADDRS]" with a 64-digit
// hexadecimal id; anything else (a fifth field included) is not one.
export function isPairingPayload(text) {
  const fields = trimSpace(text).split("|");
  if (fields.length < 3 || fields.length > 4) return false;
  return fields[0] === "tolvar-link/1" && normalizeCode(fields[1]) !== null && /^[0-9a-fA-F]{64}$/.test(fields[2]);
}

// What the connect row sends: {code} (the trimmed text) or {problem}.
export function joinInput(text, t) {
  const typed = trimSpace(text);
  if (typed === "") return { problem: t.errors.typeFirst };
  if (isPairingPayload(typed) || normalizeCode(typed)) return { code: typed };
  return { problem: t.errors.notACode };
}

// The speed word of a measured rate in tokens a second.
export function speedWord(tps, t) {
  const n = Number(tps);
  if (tps === null || tps === undefined || !Number.isFinite(n) || n <= 0) return t.speed.unmeasured;
  if (n >= 20) return t.speed.fast;
  return n >= 8 ? t.speed.usable : t.speed.slow;
}

// Clients whose name or address changed since `before` (a map key → {name,
// addr}), newest pairing first.
export function newlyPaired(before, devices) {
  return devices
    .filter((d) => d.role === "client")
    .filter((d) => {
      const was = before.get(d.key);
      return !was || was.name !== d.name || (was.addr ?? null) !== (d.addr ?? null);
    })
    .sort((a, b) => (Number(b.pairedAt) || 0) - (Number(a.pairedAt) || 0));
}

function dateParts(lang) {
  try {
    return new Intl.DateTimeFormat(intlLocale(lang), {}).resolvedOptions().locale;
  } catch {
    return "en";
  }
}

// "just now", the hour and minute today, else the day and short month.
export function timeWords(ms, t, { now = Date.now(), lang = "en" } = {}) {
  if (ms === null || ms === undefined) return "";
  const at = Number(ms);
  if (!Number.isFinite(at)) return "";
  if (now - at < 60000) return t.sync.justNow;
  const locale = dateParts(lang);
  const when = new Date(at);
  const today = new Date(now);
  if (when.toDateString() === today.toDateString()) {
    return new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }).format(when);
  }
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short" }).format(when);
}

export function pairedDate(ms, lang = "en") {
  if (ms === null || ms === undefined) return "";
  const at = Number(ms);
  if (!Number.isFinite(at)) return "";
  return new Intl.DateTimeFormat(dateParts(lang), { day: "numeric", month: "short", year: "numeric" }).format(new Date(at));
}

export function numberWords(n, lang = "en") {
  return new Intl.NumberFormat(dateParts(lang)).format(n);
}

// The sync error of a failed sync action.
export function syncErrorText(error, t) {
  const said = textOf(error);
  return said || t.sync.failed;
}

// A peer's status line.
export function peerStatusLine(peer, t, env = {}) {
  const s = t.sync;
  if (!peer.allow) return s.off;
  if (peer.peerAllows === false) return fill(s.waitingFor, { device: peer.name });
  const lang = env.lang ?? "en";
  switch (peer.state) {
    case "in_sync": return s.inSync;
    case "syncing": {
      const p = peer.progress;
      if (p && Number.isFinite(Number(p.done)) && Number.isFinite(Number(p.total))) {
        return fill(s.syncingOf, { n: numberWords(Number(p.done), lang), m: numberWords(Number(p.total), lang) });
      }
      return s.syncing;
    }
    case "not_reachable":
      return peer.syncedAt != null ? fill(s.notReachableSince, { time: timeWords(peer.syncedAt, t, env) }) : s.notReachable;
    case "paused": return s.paused;
    case "needs_attention": return s.attention;
    default: return "";
  }
}

// The app keeps a refused clock as this English sentence in the peer's last
// error; its minutes are read back out so that the page says it in its own
// language, as the clock line.
const CLOCK_ERROR = /^The clock on .* is off by (\d+) minutes\. Set its date and time to automatic, then sync again\.$/s;

// A round that refused rows, had rows of this device refused by the peer,
// could not send rows of this device whose stored text is not Unicode, or
// left items of full lists out keeps this English sentence, with the
// items this device lost in the person's own words; the page says it in
// its own language.
// Rows refused for a clock that ran ahead say whose, by about how many days.
const INCOMPLETE_ERROR = /^Some changes did not sync: (\d+) refused, (\d+) left out of full lists\.(?: Refused by the other device: (\d+)\.)?(?: Not sent for text that is not Unicode: (\d+)\.)?(?: The other device's clock ran ahead by about (\d+) days\.)?(?: This device's clock ran ahead by about (\d+) days\.)?(?: Left out here: (.*)\.)?$/s;

// A peer's detail lines, in order: [{text, alert}]. `mark` is the manual
// sync's mark of this peer ("checking", "agreed" or none).
export function peerDetailLines(peer, t, { mark = null, ...env } = {}) {
  const s = t.sync;
  const device = peer.name;
  const lines = [];
  // The app's status may leave the path out: the state then says whether it is reachable.
  const reachable = peer.path === undefined || peer.path === null
    ? peer.state !== "not_reachable"
    : peer.path === "same_network" || peer.path === "private_network";
  if (peer.path === "same_network") lines.push({ text: s.sameNetwork });
  else if (peer.path === "private_network") lines.push({ text: s.privateNetwork });
  else if (peer.path === "none") lines.push({ text: s.noPath });
  if (peer.syncedAt != null && reachable) lines.push({ text: fill(s.lastSynced, { time: timeWords(peer.syncedAt, t, env) }) });
  if (mark === "checking") lines.push({ text: fill(s.checking, { device }) });
  else if (mark === "agreed" && peer.syncedAt != null) lines.push({ text: fill(s.inSyncWith, { device, time: timeWords(peer.syncedAt, t, env) }) });
  const clockError = typeof peer.lastError === "string" ? CLOCK_ERROR.exec(peer.lastError) : null;
  const incomplete = typeof peer.lastError === "string" ? INCOMPLETE_ERROR.exec(peer.lastError) : null;
  if (incomplete) {
    const [refused, leftOut, refusedThere, notUnicode] = [1, 2, 3, 4].map((i) => Number(incomplete[i] ?? 0));
    if (refused > 0 || leftOut > 0) lines.push({ text: fill(s.notAllSynced, { refused: numberWords(refused, env.lang), leftOut: numberWords(leftOut, env.lang) }), alert: true });
    if (refusedThere > 0) lines.push({ text: fill(s.refusedThere, { device, n: numberWords(refusedThere, env.lang) }), alert: true });
    if (notUnicode > 0) lines.push({ text: fill(s.notUnicodeHere, { n: numberWords(notUnicode, env.lang) }), alert: true });
    const days = (n) => (n === 1 ? s.aboutOneDay : fill(s.aboutDays, { n: numberWords(n, env.lang) }));
    const [peerAhead, ownAhead] = [5, 6].map((i) => Number(incomplete[i] ?? 0));
    if (peerAhead > 0) lines.push({ text: fill(s.clockAheadThere, { device, days: days(peerAhead) }), alert: true });
    if (ownAhead > 0) lines.push({ text: fill(s.clockAheadHere, { device, days: days(ownAhead) }), alert: true });
    if (incomplete[7]) lines.push({ text: fill(s.leftOutHere, { names: incomplete[7] }), alert: true });
  } else if (typeof peer.lastError === "string" && peer.lastError !== "" && !clockError) {
    lines.push({ text: peer.lastError === "did not turn it on" ? fill(s.didNotTurnOn, { device }) : peer.lastError, alert: true });
  }
  const forgets = Number(peer.forgetsWaiting) || 0;
  if (forgets > 0) {
    lines.push({ text: forgets === 1 ? s.forgetOne : fill(s.forgetMany, { n: numberWords(forgets, env.lang) }) });
    if (peer.state === "not_reachable") lines.push({ text: fill(s.forgottenHere, { device, time: timeWords(peer.lastSeenAt, t, env) }) });
  }
  if (peer.waitingForWifi) lines.push({ text: s.waitingWifi });
  const clockOff = peer.clockOffMinutes ?? (clockError ? Number(clockError[1]) : null);
  if (clockOff != null) lines.push({ text: fill(s.clock, { device, n: numberWords(Number(clockOff), env.lang) }), alert: true });
  if (peer.tooStale) lines.push({ text: fill(s.tooStale, { device }), alert: true });
  return lines;
}

// A peer the person has answered: it shows as a row, not as a question.
export const answered = (peer) => peer.keyState !== "asked";

// The quiet line for the rail: null when there is nothing to say.
export function quietLine(status, t, env = {}) {
  if (!status?.enabled) return null;
  const peers = Array.isArray(status.peers) ? status.peers : [];
  const prompts = (status.oldPairings?.length ?? 0) + (status.keyPrompts?.length ?? 0);
  if (!peers.length && !prompts) return null;
  const candidates = peers.filter((p) => p.allow && answered(p));
  const peer = candidates.find((p) => p.state === "needs_attention" || p.state === "not_reachable") ??
    candidates.find((p) => p.state === "syncing") ?? candidates.find((p) => p.state === "in_sync");
  if (!peer) return null;
  if (peer.state === "syncing") return fill(t.sync.checking, { device: peer.name });
  if (peer.state === "in_sync" && peer.syncedAt != null) return fill(t.sync.inSyncWith, { device: peer.name, time: timeWords(peer.syncedAt, t, env) });
  return fill(t.sync.waitingFor, { device: peer.name });
}

// When the first read fails the status is taken as this.
export const NO_SYNC = Object.freeze({ enabled: false, deviceId: "", peers: [], mobileData: "chats_memory", metered: false, oldPairings: [], keyPrompts: [] });
