// What the start-up report says, in the words the page shows: a stopped
// start names its reason, so a damaged file, a key that does not open the
// data and an unfinished restore read differently.
import { appLockText } from "../strings/tables/app-lock.js";
import { blockedMessage } from "../settings/reset-rules.js";
import { appDetailsShown } from "../ipc/errors.js";

// Codes whose sentence the page has in every language, so the store's English is never shown instead.
const WORDED_CODES = new Set(["at_rest_missing_key", "at_rest_no_keychain", "at_rest_key_needs_prompt", "store_not_a_file", "store_open_failed"]);

export function startupWords(report) {
  if (!report) return "";
  const t = appLockText.startupStates;
  if (report.starting) return t.starting;
  if (report.already_running) return t.alreadyRunning;
  const schema = report.schema;
  if (!schema?.kind || schema.kind === "ok") return t.ready;
  const said = blockedMessage({ schema }, t.keyNeedsPrompt);
  // The store's own sentence when it wrote one (a key that does not open
  // the data, a restore not finished) says most, but it is English; a bare
  // system error goes after the general sentence.
  const detail = typeof schema.detail === "string" ? schema.detail : "";
  if (schema.kind !== "open_failed" || WORDED_CODES.has(schema.code) || detail === "" || !appDetailsShown()) return said;
  return detail.endsWith(".") ? detail : `${said} (${detail})`;
}
