// The reset and advanced sections' readings of the start-up report: the fix
// for the first problem, the blocked sentence, the engine sentence, the
// details a person pastes into a report, and the interrupted operations'
// lines. The pasted details stay in English: they are read by whoever
// takes the report.
import { outcome } from "./startup-reading.js";
import { settingsText } from "../strings/tables/settings.js";
import { resetText } from "../strings/tables/reset.js";
import { errorsText } from "../strings/tables/errors.js";
import { fill } from "../strings/language.js";

const ADVANCED = "#/settings/advanced";
const MODELS = "#/models";

// {text, link} for the first problem, or null without one; link is
// {href, label} or null.
export function fixFor(list, report, t = resetText.startup) {
  const first = list?.[0];
  if (!first || !report) return null;
  const advanced = { href: ADVANCED, label: t.openAdvanced };
  if (first.kind === "engine") {
    const kind = report.engine?.kind;
    return kind === "not_found" || kind === "version_mismatch"
      ? { text: t.fixEngine, link: advanced }
      : { text: t.fixModel, link: { href: MODELS, label: t.openModels } };
  }
  if (first.kind === "custody") return { text: t.fixCustody, link: advanced };
  if (first.kind === "interrupted") return { text: t.fixInterrupted, link: advanced };
  const out = outcome(report);
  switch (out.reason) {
    case "already_running": return { text: t.alreadyOpen, link: null };
    case "lock_unavailable": return { text: t.lock, link: null };
    case "disk_space":
      return { text: report.disk_space?.status === "insufficient" ? t.fixFreeSpace : t.fixSpaceUnchecked, link: null };
    case "schema":
      return report.schema?.kind === "timed_out" ? { text: t.fixSlowOpen, link: advanced } : { text: t.fixDataFile, link: advanced };
    case "interrupted_operations_unreadable": return { text: t.fixUnconfirmed, link: null };
    default: return { text: t.lock, link: null };
  }
}

const mb = (bytes) => Math.ceil((Number(bytes) || 0) / (1024 * 1024));
export const minutesOf = (secs) => Math.max(1, Math.round((Number(secs) || 0) / 60));

// The store's words for a log past any log's bound, with the log's name.
const LOG_TOO_LARGE = /([^/\\\s]+-wal) (?:is a log larger than|grew past) the \d+ bytes a store's log can hold/;

// The blocked outcome's own sentence; `keyPrompt` is the keychain gate's body.
export function blockedMessage(report, keyPrompt = "", t = resetText.startup) {
  const out = outcome(report);
  if (out.kind !== "blocked") return "";
  if (out.reason === "already_running") return t.alreadyOpen;
  if (out.reason === "lock_unavailable") return t.blockedLock;
  if (out.reason === "disk_space") {
    const d = report.disk_space ?? {};
    return d.status === "insufficient"
      ? fill(t.blockedSpace, { required: mb(d.required_bytes), available: mb(d.available_bytes) })
      : t.blockedSpaceUnchecked;
  }
  if (out.reason === "interrupted_operations_unreadable") return t.blockedUnconfirmed;
  const s = report.schema ?? {};
  switch (s.kind) {
    case "corrupted": return t.corrupted;
    case "newer_than_supported": return fill(t.newer, { onDisk: s.on_disk, supported: s.supported });
    case "migration_failed": return t.migrationFailed;
    case "open_failed": {
      if (s.code === "at_rest_missing_key") return t.missingKey;
      if (s.code === "at_rest_no_keychain") return t.noKeychain;
      if (s.code === "at_rest_key_needs_prompt" && keyPrompt) return keyPrompt;
      if (s.code === "store_not_a_file") {
        const found = errorsText.notAFileFound;
        return fill(t.storeNotAFile, { name: s.file ?? "", found: found[s.found] ?? found.other });
      }
      if (s.code === "store_open_failed") {
        return s.system_error ? fill(t.storeOpenFailed, { name: s.file ?? "", error: s.system_error }) : fill(t.storeOpenFailedPlain, { name: s.file ?? "" });
      }
      const log = typeof s.detail === "string" ? s.detail.match(LOG_TOO_LARGE) : null;
      return log ? fill(t.logTooLarge, { name: log[1] }) : t.blocked;
    }
    case "timed_out": return fill(t.timedOut, { minutes: minutesOf(s.after_secs) });
    default: return t.blocked;
  }
}

function sentence(text) {
  const t = String(text ?? "").replace(/\s+/g, " ").trim();
  if (t === "") return "";
  const capital = t[0].toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(capital) ? capital : `${capital}.`;
}

// The operational card's engine sentence; "no_model_selected" also links
// to Models ({text, link}).
export function engineSentence(engine, t = settingsText.engineLines) {
  const still = t.still;
  const now = t.now;
  switch (engine?.kind) {
    case "no_model_selected":
      return { text: `${fill(t.noModel, { now })} `, link: { href: MODELS, label: t.setUp } };
    case "stored_model_refused":
      return { text: fill(t.refused, { still }) };
    case "bundled_model_failed": {
      const detail = sentence(engine.detail);
      return { text: fill(t.bundledFailed, { detail: detail ? `${detail} ` : "", now }) };
    }
    case "bundled_model_preparing":
    case "verifying_stored_model":
      return { text: fill(t.preparing, { now }) };
    case "checking":
      return { text: fill(t.checking, { now }) };
    case "not_found":
      return { text: fill(t.notFound, { still }) };
    case "version_mismatch":
      return { text: fill(t.mismatch, { installed: sentence(engine.installed), still }) };
    default:
      return { text: t.ok };
  }
}

const MISSING_PART = {
  at_rest_missing_key: "the key entry (at-rest-key)",
  at_rest_store_read_failed: "the key entry (at-rest-key), which the store could not read",
  at_rest_no_keychain: "the keystore",
  at_rest_key_needs_prompt: "the key entry (at-rest-key), which needs your go-ahead to read",
};

// The six lines "Copy details" puts on the clipboard.
export function detailsText(report, { version, platform }) {
  const schema = report?.schema ?? {};
  const code = schema.kind === "open_failed" && schema.code ? schema.code : null;
  return [
    `Tolvar ${version || "version-not-read"} on ${platform || "platform-not-read"}`,
    schema.kind === "timed_out" ? `The start did not finish after ${schema.after_secs} seconds.` : "Tolvar could not open your data.",
    `Free space: ${report?.disk_space?.status === "sufficient" || report?.disk_space?.status === "insufficient" ? "checked" : "not read"}`,
    `Data opened: ${schema.kind === "ok" ? "yes" : "no"}`,
    `Failure: ${code ?? "not read"}`,
    `Missing part: ${MISSING_PART[code] ?? "not read"}`,
  ].join("\n");
}

const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

// `started_at` in seconds or milliseconds; calendar days in local time.
export function whenText(at, now = new Date(), t = resetText.startup) {
  const n = Number(at);
  const d = new Date(n < 1e12 ? n * 1000 : n);
  const time = `${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;
  const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((day(now) - day(d)) / 86400000);
  if (days === 0) return fill(t.today, { time });
  if (days === 1) return fill(t.yesterday, { time });
  const date = `${d.getDate()} ${t.months[d.getMonth()]}`;
  return fill(t.dated, { date: d.getFullYear() === now.getFullYear() ? date : `${date} ${d.getFullYear()}`, time });
}

export function usableName(name) {
  const n = String(name ?? "").trim();
  if (n === "" || UUID.test(n) || ["chat message ", "photo in message ", "typed in Remember ", "brought from "].some((p) => n.startsWith(p))) return "";
  return n;
}

export function operationLine(op, now = new Date(), t = resetText.startup) {
  const step = Object.hasOwn(t.steps, op.last_completed_step) ? t.steps[op.last_completed_step] : String(op.last_completed_step ?? "");
  const when = whenText(op.started_at, now, t);
  const name = op.operation_type === "extraction_run" ? usableName(op.entity_name) : "";
  const kind = Object.hasOwn(t.kinds, op.operation_type) && op.operation_type !== "other" ? t.kinds[op.operation_type] : null;
  const what = name ? `“${name}”` : kind ?? (op.operation_type ? String(op.operation_type) : t.kinds.other);
  return fill(t.found, { what, when, step });
}

// Which failed controls of the custody record to list.
export function custodyIssues(custody) {
  if (!custody?.applicable) return [];
  return [
    ["encryption", custody.encryption_on],
    ["screen-lock", custody.screen_lock_ok],
    ["backup-exclusion", custody.backup_excluded],
  ].filter(([, ok]) => !ok).map(([id]) => id);
}
