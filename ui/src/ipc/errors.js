// Turning a command failure into one sentence for the person. The app's
// own words are English: in another language the kind's sentence from the
// table stands in for them.
import { errorsText } from "../strings/tables/errors.js";
import { currentLanguage, fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { intlLocale } from "../strings/formats.js";
import english from "../strings/en/errors.js";

// The kinds the table has a sentence for.
export const KIND_SENTENCES = english.kinds;

const NO_DETAIL = new Set(["storage_failure", "document_read_failed"]);
const kindSentence = (kind) => (Object.hasOwn(english.kinds, kind) ? errorsText.kinds[kind] : null);
const fallback = () => errorsText.fallback;

// The app's details are English: only an English page shows them.
export const appDetailsShown = () => currentLanguage() === "en";

// Kinds whose detail is another program's words (the engine's refusal of a
// summary request): their sentence, which says what to do, in every language.
const SENTENCE_ONLY = new Set(["summary_failed", "context_too_small", "instructions_too_long"]);

// A name that held something other than a file ({kind: "not_a_file",
// found}), said by what was found and the step of the door it came through
// ("file", "backup", "model"); null for any other failure.
export function notAFileText(error, step = "file") {
  if (!isErrorObject(error) || error.kind !== "not_a_file") return null;
  const then = errorsText.notAFileStep[step] ?? errorsText.notAFileStep.file;
  // A name holding a NUL byte names no file: nothing was found at it.
  if (error.found === "bad_name") return fill(errorsText.notAFileName, { step: then });
  const found = errorsText.notAFileFound[error.found] ?? errorsText.notAFileFound.other;
  return fill(errorsText.notAFile, { found, step: then });
}

// A start refused because a file the engine was to open is no usable file
// ({kind: "engine_failure", file_role, file, found}): which file, its role
// and what sat there, in the page's language; null for any other failure.
export function engineFileText(error) {
  if (!isErrorObject(error) || error.kind !== "engine_failure" || typeof error.file_role !== "string" || error.file_role === "") return null;
  const role = errorsText.engineFileRole[error.file_role] ?? errorsText.engineFileRole.model;
  const file = typeof error.file === "string" ? error.file : "";
  if (error.found === "missing") return fill(errorsText.engineFileMissing, { file, role });
  if (error.found === "unreadable") return fill(errorsText.engineFileUnreadable, { file, role });
  const found = errorsText.notAFileFound[error.found] ?? errorsText.notAFileFound.other;
  return fill(errorsText.engineFileNotAFile, { file, role, found });
}

// Why a summary could not be written, said behind its Details: the core's
// cause in the page's language; a cause this table does not know, the
// core's words on an English page only; else nothing.
export function summaryDetails(error) {
  if (!isErrorObject(error)) return null;
  const cause = error.kind === "summary_failed" && typeof error.cause === "string" && Object.hasOwn(english.summaryCauses, error.cause)
    ? error.cause : null;
  if (cause) return errorsText.summaryCauses[cause];
  return appDetailsShown() ? text(String(error.reason ?? error.message ?? "").trim()) : null;
}

// An Undo that found no earlier wording to put back ({kind:
// "no_earlier_wording", why}), said by why: none was replaced, it was put
// back already, or it is not on this device.
function earlierWordingText(error) {
  if (error.kind !== "no_earlier_wording") return null;
  const why = Object.hasOwn(english.earlierWording, error.why) ? error.why : "not_replaced";
  return errorsText.earlierWording[why];
}

// The app's detail says it best in English; elsewhere the kind's sentence does.
function ownWords(error, detail) {
  const notAFile = notAFileText(error) ?? engineFileText(error) ?? earlierWordingText(error);
  if (notAFile) return notAFile;
  const sentence = kindSentence(error.kind);
  if (!appDetailsShown() || (sentence && SENTENCE_ONLY.has(error.kind))) return sentence ?? fallback();
  return detail ?? sentence ?? fallback();
}

export function isErrorObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) && typeof value.kind === "string";
}

const text = (v) => (typeof v === "string" && v !== "" ? v : null);

// The app refuses a write, or any command, before its start-up report is out
// with these words; the refusal says so, not what a later check might refuse.
const STILL_STARTING = "Tolvar is still starting";
export const refusedWhileStarting = (error) =>
  isErrorObject(error) && (error.kind === "write_blocked" || error.kind === "app_locked") &&
  typeof error.reason === "string" && error.reason.startsWith(STILL_STARTING);

// "…unknown architecture (type qwen3moe)" gives "QWEN3MOE".
export function architectureType(architecture) {
  let t = architecture.replace(/\s+/g, " ").trim();
  const paren = t.match(/\(([^)]*)\)/);
  if (paren) t = paren[1].trim();
  const typed = t.match(/^type (\S+)$/);
  if (typed) t = typed[1];
  return t.toUpperCase();
}

function messageReasonDetail(e) {
  return text(e.message) ?? text(e.reason) ?? (NO_DETAIL.has(e.kind) ? null : text(e.detail));
}

// A reading past one of its limits, as the readers refuse it ({kind, limit})
// or as the app's own words name it; null for any other failure. A limit
// without a unit has a sentence without a number.
const PAST_LIMIT = [
  { kind: "too_many_pixels", words: /larger than (\d+) megapixels/, key: "tooManyPixels", unit: 1_000_000 },
  { kind: "too_many_pages", words: /more than (\d+) pages to read from their pictures/, key: "tooManyPages", unit: 1 },
  { kind: "too_much_work", words: /, which asks too much work to read;/, key: "tooMuchWork", unit: 0 },
  { kind: "too_slow", words: /took too long to read/, key: "tookTooLong", unit: 0 },
  // Not a limit of the file's: its reader was ended from outside, and a second try may read it.
  { kind: "reader_stopped", words: /its reader was stopped from outside Tolvar/, key: "readerStopped", unit: 0 },
  // A kept file's record larger than any record the app writes: no file of its own.
  { kind: "record_too_large", words: /its record is larger than the \d+ KB a record can be/, key: "recordTooLarge", unit: 0 },
  // Nor these: the computer was too busy, or the reader could not run at all.
  { kind: "too_busy", words: /too busy to read it in time/, key: "tooBusy", unit: 0 },
  { kind: "reader_missing", words: /Tolvar's file reader is missing from this installation/, key: "readerMissing", unit: 0 },
  // A picture its decoder refused: its own fault, and a copy of it is what to send.
  { kind: "damaged", words: /the picture is damaged or cut short/, key: "pictureDamaged", unit: 0 },
];

export function limitSentence(error) {
  if (!isErrorObject(error)) return null;
  const said = [error.reason, error.detail, error.message].find((v) => typeof v === "string") ?? "";
  for (const limit of PAST_LIMIT) {
    if (limit.unit === 0) {
      if (error.kind === limit.kind || limit.words.test(said)) return errorsText[limit.key];
      continue;
    }
    const n = error.kind === limit.kind ? Number(error.limit) / limit.unit : Number(said.match(limit.words)?.[1]);
    if (Number.isFinite(n) && n > 0) return fill(errorsText[limit.key], { n: new Intl.NumberFormat(intlLocale()).format(n) });
  }
  return null;
}

export function errorText(error, { device = thisMachine() } = {}) {
  if (typeof error === "string") return error;
  if (!isErrorObject(error)) return fallback();
  if (refusedWhileStarting(error)) return errorsText.stillStarting;
  const past = limitSentence(error);
  if (past) return past;
  if (error.kind === "unsupported_model" && typeof error.architecture === "string") {
    return fill(errorsText.unsupportedModel, { device, type: architectureType(error.architecture) });
  }
  return ownWords(error, messageReasonDetail(error));
}

export function modelsErrorText(error, { device = thisMachine() } = {}) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (!isErrorObject(error)) return fallback();
  if (refusedWhileStarting(error)) return errorsText.stillStarting;
  if (error.kind === "write_blocked") return errorsText.modelsWriteBlocked;
  if (error.kind === "insufficient_space") return fill(errorsText.modelsNoSpace, { device });
  if (error.kind === "unsupported_model" && typeof error.architecture === "string") return errorText(error, { device });
  return ownWords(error, text(error.reason) ?? text(error.message) ?? (NO_DETAIL.has(error.kind) ? null : text(error.detail)));
}

export function settingsErrorText(error) {
  if (typeof error === "string") return error === "" ? fallback() : error;
  if (!isErrorObject(error)) return fallback();
  if (refusedWhileStarting(error)) return errorsText.stillStarting;
  if (error.kind === "write_blocked") return errorsText.settingsWriteBlocked;
  if (error.kind === "local_api_port_taken" && typeof error.port === "number") return fill(errorsText.portTaken, { port: error.port });
  const reason = text(error.reason);
  const detail = text(error.message) ?? (reason && typeof error.key === "string" ? `${error.key}: ${reason}` : reason) ??
    (NO_DETAIL.has(error.kind) ? null : text(error.detail));
  return ownWords(error, detail);
}

export function conversationsErrorText(error, { threadList = false } = {}) {
  if (typeof error === "string") return error === "" ? fallback() : error;
  if (!isErrorObject(error)) return fallback();
  if (refusedWhileStarting(error)) return errorsText.stillStarting;
  if (threadList && error.kind === "store_unavailable") return errorsText.threadListUnavailable;
  if (error.kind === "write_blocked" || error.kind === "unknown_thread") return kindSentence(error.kind);
  return ownWords(error, text(error.reason) ?? messageReasonDetail(error));
}

export function localApiKeysErrorText(error) {
  const tidy = (t) => t.replace(/\s+/g, " ").trim();
  if (typeof error === "string") return tidy(error);
  if (error instanceof Error) return tidy(error.message);
  return tidy(errorsText.keyStoreFailed);
}
