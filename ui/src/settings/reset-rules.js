// The reset and advanced sections' readings of the start-up report: the fix
// for the first problem, the blocked sentence, the engine sentence, the
// details a person pastes into a report, and the interrupted operations'
// lines. Start-up and recovery sentences read the same in every language.
import { outcome } from "./startup-reading.js";
import { settingsText } from "../strings/tables.js";
import { fill } from "../strings/language.js";

const ADVANCED = "#/settings/advanced";
const MODELS = "#/models";
const LOCK_TEXT = "Close Tolvar and open it again. If it keeps happening, restart this device.";

// {text, link} for the first problem, or null without one; link is
// {href, label} or null.
export function fixFor(list, report) {
  const first = list?.[0];
  if (!first || !report) return null;
  const advanced = { href: ADVANCED, label: "Open Advanced" };
  if (first.kind === "engine") {
    const kind = report.engine?.kind;
    return kind === "not_found" || kind === "version_mismatch"
      ? { text: "The model engine is missing or out of date. Update or reinstall Tolvar; the details are in Advanced.", link: advanced }
      : { text: "Choose a model on Models so asking and reading documents work again.", link: { href: MODELS, label: "Open Models" } };
  }
  if (first.kind === "custody") return { text: "Recheck your storage controls in Advanced.", link: advanced };
  if (first.kind === "interrupted") return { text: "Pick up the work that did not finish in Advanced.", link: advanced };
  const out = outcome(report);
  switch (out.reason) {
    case "already_running": return { text: "Tolvar is already open. Switch to the open window; only one copy runs at a time.", link: null };
    case "lock_unavailable": return { text: LOCK_TEXT, link: null };
    case "disk_space":
      return report.disk_space?.status === "insufficient"
        ? { text: "Free up space on this device, then open Tolvar again.", link: null }
        : { text: "Tolvar could not check the free space on this device. Open Tolvar again to retry.", link: null };
    case "schema":
      return report.schema?.kind === "timed_out"
        ? { text: "Your data took too long to open. Close Tolvar and open it again; if it keeps happening, copy the details in Advanced.", link: advanced }
        : { text: "Your data file could not be opened. Copy the details in Advanced to report it.", link: advanced };
    case "interrupted_operations_unreadable":
      return { text: "Tolvar could not confirm whether an earlier operation was interrupted. Close Tolvar and open it again to check.", link: null };
    default: return { text: LOCK_TEXT, link: null };
  }
}

const mb = (bytes) => `${Math.ceil((Number(bytes) || 0) / (1024 * 1024))} MB`;
export const minutesOf = (secs) => Math.max(1, Math.round((Number(secs) || 0) / 60));

// The blocked outcome's own sentence; `keyPrompt` is the keychain gate's body.
export function blockedMessage(report, keyPrompt = "") {
  const fallback = "Tolvar couldn't open your data. Your data is unchanged.";
  const out = outcome(report);
  if (out.kind !== "blocked") return "";
  if (out.reason === "already_running") return "Tolvar is already open. Switch to the open window; only one copy runs at a time.";
  if (out.reason === "lock_unavailable") return "Tolvar couldn't confirm it's the only copy running, so it hasn't opened your data. Close any other copies of Tolvar and try again.";
  if (out.reason === "disk_space") {
    const d = report.disk_space ?? {};
    return d.status === "insufficient"
      ? `Tolvar needs about ${mb(d.required_bytes)} free to work safely (about ${mb(d.available_bytes)} available). Free up space and try again.`
      : "Tolvar couldn't check how much free space is available, so it hasn't opened your data. Try again.";
  }
  if (out.reason === "interrupted_operations_unreadable") return "Tolvar couldn't confirm whether an earlier operation was interrupted, so it isn't showing your data yet.";
  const s = report.schema ?? {};
  switch (s.kind) {
    case "corrupted": return "Your data file is damaged. Tolvar hasn't changed it.";
    case "newer_than_supported": return `This data was written by a newer version of Tolvar. Nothing was changed. (Data is schema version ${s.on_disk}; this build supports up to ${s.supported}.)`;
    case "migration_failed": return "This update couldn't open your data. Your data is unchanged. Reopen the previous version.";
    case "open_failed":
      if (s.code === "at_rest_missing_key") return "Tolvar couldn't read the key that protects your data. Your files are unchanged.";
      if (s.code === "at_rest_no_keychain") return "Tolvar couldn't keep an encryption key on this device. Your data is unchanged.";
      if (s.code === "at_rest_key_needs_prompt" && keyPrompt) return keyPrompt;
      return fallback;
    case "timed_out":
      return `Tolvar didn't finish starting after ${minutesOf(s.after_secs)} minutes, so it hasn't opened your data. Your data is unchanged. Close Tolvar and open it again. If this keeps happening, use Copy details and include them when you report it.`;
    default: return fallback;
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

const STEPS = {
  copying: "copying the document in", started: "reading started, not finished",
  stopped: "you stopped it before it finished reading", candidates_pending: "found things to remember, not reviewed yet",
  saved: "the correction was saved, the check not finished", reviewing: "checking what the correction touches",
  previewed: "showed what would be removed; nothing removed yet", removed: "removed from your list",
  file_removal_pending: "removed; its file is not deleted yet", file_removal_complete: "removed, including its file",
  cleaning_up: "removed; tidying the rest up", writing: "copying the export files",
  verified: "the copy was checked against your data", renamed: "saved to its final folder", audited: "finished",
  failed: "the last attempt failed",
};
const KINDS = { correction_review: "a correction review", extraction_run: "a document being read", forget: "a forget", export: "an export" };
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

// `started_at` in seconds or milliseconds; calendar days in local time.
export function whenText(at, now = new Date()) {
  const n = Number(at);
  const d = new Date(n < 1e12 ? n * 1000 : n);
  const time = `${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;
  const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((day(now) - day(d)) / 86400000);
  if (days === 0) return `today at ${time}`;
  if (days === 1) return `yesterday at ${time}`;
  const date = `${d.getDate()} ${MONTHS[d.getMonth()]}`;
  return d.getFullYear() === now.getFullYear() ? `${date} at ${time}` : `${date} ${d.getFullYear()} at ${time}`;
}

export function usableName(name) {
  const n = String(name ?? "").trim();
  if (n === "" || UUID.test(n) || ["chat message ", "photo in message ", "typed in Remember ", "brought from "].some((p) => n.startsWith(p))) return "";
  return n;
}

export function operationLine(op, now = new Date()) {
  const step = STEPS[op.last_completed_step] ?? String(op.last_completed_step ?? "");
  const when = whenText(op.started_at, now);
  const name = op.operation_type === "extraction_run" ? usableName(op.entity_name) : "";
  const what = name ? `“${name}”` : KINDS[op.operation_type] ?? String(op.operation_type ?? "an operation");
  return `Tolvar found ${what} from ${when} (where it got to: ${step}).`;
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
