// The pure rules of dictation: error sentences, sizes, the elapsed clock,
// inserting at the caret and the partial transcript that only commits what
// two passes agree on.
import { fill } from "../strings/language.js";
import { downloadStopText } from "../models/download-words.js";
import { notAFileText } from "../ipc/errors.js";

export const HOLD_MS = 500;
export const READY_MS = 400;
export const CAP_FORM_MS = 105000;
export const NOTE_MS = 4000;

// Whole megabytes below a gigabyte, gigabytes with one decimal from there.
export function sizeText(bytes) {
  const n = Number(bytes);
  if (!(n > 0)) return "0 MB";
  if (n < 1e9) return `${Math.round(n / 1e6)} MB`;
  return `${(n / 1e9).toFixed(1)} GB`;
}

// "m:ss", and from 1:45 on "{time} of 2:00".
export function elapsedText(ms, t) {
  const total = Math.max(0, Math.floor(Number(ms) / 1000) || 0);
  const time = `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
  return Number(ms) >= CAP_FORM_MS ? fill(t.cappedTime, { time }) : time;
}

// The notice's action group of an error kind.
const GROUPS = new Set(["model_missing", "not_enough_memory", "permission_denied", "nothing_heard", "no_microphone", "microphone_busy"]);
export const actionGroup = (kind) => (GROUPS.has(kind) ? kind : "error");

// Anything thrown becomes an error record with a kind.
export function asSpeechError(error, t) {
  if (error && typeof error === "object" && typeof error.kind === "string") return error;
  const message = typeof error === "string" ? error : error?.message;
  return { kind: "engine_failed", message: typeof message === "string" && message ? message : t.errors.somethingWrong };
}

// A speech download's stop, worded as every download's is, with its size.
export function downloadFailureText(reason, bytes, found = null) {
  return downloadStopText(reason, { found, size: Number(bytes) > 0 ? sizeText(bytes) : null });
}

// One sentence for a speech error. `mac` picks the Mac's settings path.
export function speechErrorText(error, t, { mac = false } = {}) {
  const e = asSpeechError(error, t);
  const x = t.errors;
  switch (e.kind) {
    case "permission_denied":
      return fill(x.permission_denied, { place: mac ? t.placeMac : t.placeOther });
    case "not_enough_memory":
      return fill(x.not_enough_memory, { size: sizeText(Number(e.needed_bytes) - Number(e.available_bytes)) });
    case "download_failed":
      return downloadFailureText(e.reason, e.size_bytes, e.found);
    case "engine_failed": {
      const message = String(e.message ?? "");
      if (message === x.micNotStart || message === x.micNotRead) return message;
      return fill(x.engine_failed, { message: message || x.somethingWrong });
    }
    case "recording_too_long":
      return fill(x.recording_too_long, { minutes: e.max_minutes ?? 30 });
    case "recording_too_many_chunks":
      return fill(x.recording_too_many_chunks, { chunks: e.max_chunks ?? 1024 });
    // With `found`: what sits at the name the choice is written to first.
    case "choice_not_saved":
      return typeof e.found === "string" && e.found ? notAFileText({ kind: "not_a_file", found: e.found }, "retry") : x.choice_not_saved;
    default:
      if (Object.prototype.hasOwnProperty.call(x, e.kind) && !["micNotStart", "micNotRead", "somethingWrong"].includes(e.kind)) return x[e.kind];
      return fill(x.engine_failed, { message: String(e.message ?? e.kind) });
  }
}

// The text with `inserted` put over the selection: one space joins it to
// the text before and after unless white space is already there. Answers the
// new text and the caret after the inserted words (and the added space).
export function insertAtCaret(text, inserted, start, end) {
  const value = String(text ?? "");
  const add = String(inserted ?? "");
  const len = value.length;
  const s = Math.min(len, Math.max(0, Number.isFinite(start) ? start : len));
  const e = Math.min(len, Math.max(s, Number.isFinite(end) ? end : s));
  if (!add) return { text: value, caret: s };
  const before = value.slice(0, s);
  const after = value.slice(e);
  let head = before + (before === "" || /\s$/.test(before) ? "" : " ") + add;
  if (after !== "" && !/\s$/.test(head) && !/^\s/.test(after)) head += " ";
  return { text: head + after, caret: head.length };
}

// The part of `next` that `old` already said, cut back to whole words.
export function stablePrefix(next, old) {
  let n = 0;
  while (n < next.length && n < old.length && next[n] === old[n]) n += 1;
  if (n === 0) return "";
  const common = next.slice(0, n);
  const lastSpace = (upTo) => {
    for (let i = upTo - 1; i >= 0; i -= 1) if (/\s/.test(next[i])) return i;
    return -1;
  };
  if (n === next.length && n < old.length && !/\s/.test(old[n])) {
    const i = lastSpace(n);
    return i < 0 ? "" : next.slice(0, i).trimEnd();
  }
  if (n === next.length || /\s/.test(next[n]) || /\s$/.test(common)) return common.trimEnd();
  const i = lastSpace(n);
  if (i >= 0) return next.slice(0, i).trimEnd();
  return /\s/.test(next) ? "" : common;
}

export function emptyPartial(revision = 0) {
  return { committed: "", pending: "", revision, settled: false, open: false, lastPass: "", priorPass: "" };
}

// The partial transcript after one pass.
export function partialPass(state, pass, final) {
  const text = String(pass ?? "").replace(/^\s+/, "");
  let committed = state.committed;
  let pending = "";
  let settled = state.settled;
  if (final) {
    committed = text.trimEnd();
    settled = true;
  } else {
    const a = stablePrefix(text, state.lastPass);
    const b = stablePrefix(text, state.priorPass);
    const chosen = b.length > a.length ? b : a;
    if (chosen.length >= committed.length && chosen.startsWith(committed)) {
      committed = chosen;
      pending = text.slice(chosen.length);
    }
  }
  const changed = committed !== state.committed || pending !== state.pending || settled !== state.settled;
  return { ...state, committed, pending, settled, priorPass: state.lastPass, lastPass: text, revision: state.revision + (changed ? 1 : 0) };
}

export const openPartial = (state) => ({ ...emptyPartial(state.revision + 1), open: true });
export const closePartial = (state) => emptyPartial(state.revision);
