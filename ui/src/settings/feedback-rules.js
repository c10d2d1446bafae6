// The feedback note's rules, checked on the page before anything reaches
// `feedback_save`: the note's length, the picture, and the sentences of a
// refused save. Also the about page's version and build words.
import { fill } from "../strings/language.js";
import { ltrIsolate } from "../strings/formats.js";

export const NOTE_MAX = 2000;
export const PICTURE_MAX = 8 * 1024 * 1024;
const PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];

// The values the app keeps, by the key the string tables use.
export const TASKS = {
  ask: "Ask", remember: "Add something to remember", review: "Review memories", fix: "Fix a memory",
  commitments: "My commitments", forget: "Forget something", export: "Export my data", other: "Something else",
};

// At most 2,000 characters, counted as the person sees them (code points).
export function cutNote(text) {
  const chars = [...String(text ?? "")];
  return chars.length > NOTE_MAX ? chars.slice(0, NOTE_MAX).join("") : String(text ?? "");
}

export function noteTooLong(text) {
  return [...String(text ?? "")].length > NOTE_MAX;
}

// Null for a picture that may be kept, else why not.
export function pictureProblem(bytes) {
  if (!bytes || bytes.length === 0) return "empty";
  if (bytes.length > PICTURE_MAX) return "tooLarge";
  for (let i = 0; i < PNG_SIGNATURE.length; i++) if (bytes[i] !== PNG_SIGNATURE[i]) return "notPng";
  return null;
}

export function pictureProblemText(problem, t) {
  return { empty: t.pictureEmpty, tooLarge: t.pictureTooLarge, notPng: t.pictureNotPng }[problem] ?? t.pictureUnreadable;
}

export function saveErrorText(error, t) {
  const kind = typeof error === "object" && error ? error.kind : null;
  switch (kind) {
    case "empty_content": return t.emptyNote;
    case "too_long": return t.tooLong.replace("{max}", String(error.max_chars ?? NOTE_MAX));
    case "document_too_large": return t.tooLarge;
    case "insufficient_space": return t.noSpace;
    case "space_unverified": return t.spaceUnverified;
    case "storage_failure": return t.storageFailure.replace("{detail}", String(error.detail ?? error.message ?? "").trim());
    case "store_unavailable": return t.storeUnavailable;
    default: return t.unexpected;
  }
}

// "Public Beta" while the version is unknown or before 1.0.
export function versionWords(version) {
  const v = String(version ?? "").trim();
  return { shown: v || "0.1.0", beta: v === "" || v.startsWith("0.") };
}

export function buildWords(info, t) {
  const commit = String(info?.commit ?? "").trim().slice(0, 8) || "unknown";
  const build = String(info?.build ?? "").trim();
  // The values are isolated, so on a right-to-left page a commit is not
  // drawn into the word that labels it.
  const values = { build: ltrIsolate(build), commit: ltrIsolate(commit) };
  return fill(build === "" || build === "unknown" ? t.commitLine : t.buildLine, values);
}
