// The Documents tab's rules: which files are read and up to what size,
// the origin a file is stored under, the sentences of progress, summaries,
// failures and the forget preview, and how an export is cut into chunks.
import { fill, counted } from "../strings/language.js";
import { TIER1_WHAT, commitmentsLine, monthDay } from "./memory-rules.js";
import { sizeText as decimalSize } from "../voice/speech-text.js";
import { downloadStopText } from "../models/download-words.js";
import { limitSentence, notAFileText } from "../ipc/errors.js";

export const MIB = 1_048_576;
export const STOP_BOUND_MS = 45_000;
export const CHUNK_BYTES = MIB;
export const POLL_MS = 500;
export const IMPORT_LIMIT = 2 * 1024 * MIB;

const FORMATS = [
  [[".txt"], "plain_text"], [[".md", ".markdown"], "markdown"], [[".pdf"], "pdf_text_layer"], [[".docx"], "docx"],
  [[".wav", ".m4a", ".mp3", ".aac"], "audio"],
];
const LIMIT_MIB = { audio: 25, docx: 20 };

// The command's format for a file name, or null when Tolvar doesn't read it.
export function formatOf(name) {
  const lower = String(name ?? "").toLowerCase();
  for (const [endings, format] of FORMATS) if (endings.some((e) => lower.endsWith(e))) return format;
  return null;
}

export function limitMib(format) {
  return LIMIT_MIB[format] ?? 10;
}

export const ACCEPTED_ENDINGS = FORMATS.flatMap(([endings]) => endings.map((e) => e.slice(1)));

// A file checked before any command: its format, or the notice that
// refuses it.
export function checkFile(name, size, t) {
  const format = formatOf(name);
  if (!format) return { notice: { kind: "unsupported", text: fill(t.unsupported, { name, formats: t.formats }), next: t.chooseAnotherStep } };
  const mb = limitMib(format);
  if (Number(size) > mb * MIB) {
    return { notice: { kind: "too_large", text: fill(format === "audio" ? t.tooLargeRecording : t.tooLargeDocument, { name, mb }), next: t.chooseAnotherStep } };
  }
  return { format };
}

const TAKEN_PREFIXES = ["chat message ", "photo in message ", "typed in Remember ", "brought from "];

// A file whose own name reads like one of the app's other origins gets the
// "file " prefix, so it can never pass for a chat message or a memory.
export function originFor(name) {
  const text = String(name ?? "");
  return TAKEN_PREFIXES.some((p) => text.startsWith(p)) ? `file ${text}` : text;
}

export function progressLine(name, progress, t) {
  const lead = fill(t.readingLead, { name });
  if (!progress) return lead + t.staysLong;
  const step = progress.unit === "page"
    ? fill(t.readingPage, { n: progress.part, total: progress.of })
    : fill(t.readingPart, { part: progress.part, of: progress.of });
  return `${lead}${step}. ${t.stays}`;
}

export function importedText(ms, now, t, mt) {
  return fill(t.imported, { date: monthDay(new Date(ms), mt, true, now) });
}

export function summaryText(d, t) {
  if (d.status === "interrupted") return fill(t.interrupted, { name: d.name });
  const held = d.heldBack > 0 ? fill(t.heldPart, { h: d.heldBack }) : "";
  if (!(d.proposed > 0)) return t.nothingProposed + held;
  let line = fill(t.proposedKept, { p: d.proposed, k: d.kept ?? 0 });
  if (d.dismissed > 0) line += fill(t.dismissedPart, { d: d.dismissed });
  line += d.leftToReview > 0 ? fill(t.leftPart, { l: d.leftToReview }) : t.allReviewed;
  return line + held;
}

// While a file is read, its own interrupted entry from an earlier try is
// not listed beside it.
export function listedDocuments(documents, importing) {
  if (!importing) return documents;
  const name = importing.trim().toLowerCase();
  return documents.filter((d) => !(d.status === "interrupted" && String(d.name ?? "").trim().toLowerCase() === name));
}

function sizeText(bytes) {
  const n = Number(bytes) || 0;
  return n < MIB ? `${n} B` : `${(n / MIB).toFixed(1)} MB`;
}

const filled = (v) => typeof v === "string" && v.trim() !== "";

// The chat-export import's fixed reasons, each with its own sentence.
const IMPORT_READ_FAILURES = new Map([
  ["the export ends part-way through; it may not have finished downloading", "errImportTruncated"],
  ["this is the zip archive; open it and choose conversations.json inside", "errImportZip"],
  ["the export is nested too deeply to read", "errImportTooDeep"],
  ["the export is not UTF-8 text", "errImportNotUtf8"],
  ["each of its conversations is larger than the 32 MB Tolvar reads", "errImportTooLarge"],
  ["each of its conversations has more of your words than the 10 MB Tolvar keeps from one export", "errImportOverTranscript"],
]);

// A failed reading's sentence, by the error's kind; null for the command
// client's own text.
export function documentErrorText(error, t, mt) {
  const kind = error && typeof error === "object" ? error.kind : null;
  switch (kind) {
    case "tier1_rejected": {
      const what = TIER1_WHAT[error.class];
      return what ? fill(t.errTier1, { what: mt.decision.tier1What[what] }) : t.errUnexpected;
    }
    case "model_unavailable": return t.unavailable;
    case "document_read_failed": {
      const own = IMPORT_READ_FAILURES.get(error.detail);
      return own ? t[own] : limitSentence(error) ?? fill(t.errReadFailed, { detail: error.detail ?? "" });
    }
    case "not_a_file": return notAFileText(error);
    case "document_too_large": return fill(t.errTooLarge, { n: Math.floor((Number(error.max_bytes) || 0) / MIB) });
    case "insufficient_space": return fill(t.errSpace, { required: sizeText(error.required_bytes), available: sizeText(error.available_bytes) });
    case "space_unverified": return t.errSpaceUnverified;
    case "extraction_in_progress": return t.errInProgress;
    case "write_blocked": return fill(t.errWriteBlocked, { reason: error.reason ?? "" });
    case "store_unavailable": return t.errStore;
    case "storage_failure": return fill(t.errStorage, { detail: error.detail ?? "" });
    case "not_implemented": return t.errNotBuilt;
    case "inference_unavailable": {
      const reason = String(error.reason ?? "").toLowerCase();
      if (reason.includes("no model") || reason.includes("not set up")) return t.errNoModel;
      if (["unsupported", "isn't supported", "can't read", "cannot read", "could not be read"].some((w) => reason.includes(w))) return t.errModelCantRead;
      return t.errModelStopped;
    }
    default: return filled(kind) ? t.errUnexpected : null;
  }
}

// A recording's failure: its sentence and notice kind.
export function recordingNotice(error, t) {
  const reason = error?.reason;
  if (reason === "speech_recognition_refused") return { kind: "audio_permission", text: t.audioRefused };
  if (reason === "model_missing") return { kind: "audio_model", text: t.audioModel, models: true };
  const texts = { no_on_device_recogniser: t.audioNoRecogniser, nothing_heard: t.audioNothingHeard, engine_failed: t.audioEngine };
  const text = reason === "too_long" ? fill(t.audioTooLong, { m: Math.floor((Number(error.max_seconds) || 0) / 60) }) : texts[reason] ?? t.audioOther;
  return { kind: "audio_failed", text, next: t.chooseAnotherStep, chooseAnother: true };
}

export function forgetErrorText(error, t) {
  const kind = error && typeof error === "object" ? error.kind : null;
  if (kind === "write_blocked") return fill(t.forgetBlocked, { reason: error.reason ?? "" });
  if (kind === "storage_failure") return fill(t.forgetStorage, { detail: error.detail ?? "" });
  return { reads_in_progress: t.forgetReads, forget_in_progress: t.forgetBusy, unknown_document: t.forgetUnknown, store_unavailable: t.forgetStore }[kind]
    ?? t.forgetOther;
}

// The forget dialog's lines from the preview.
export function documentForgetLines(name, p, t, mt) {
  const count = (kind) => (p?.will_remove ?? []).filter((x) => x?.kind === kind).length;
  const lines = [fill(t.lineDocument, { name })];
  const proposals = count("candidate");
  if (proposals > 0) lines.push(fill(counted(t.lineProposalOne, t.lineProposalMany, proposals), { n: proposals }));
  const memories = count("memory");
  if (memories > 0) lines.push(fill(counted(t.lineMemoryOne, t.lineMemoryMany, memories), { n: memories }));
  const losing = (p?.commitments_that_lose_link ?? []).length;
  if (losing > 0) lines.push(commitmentsLine(losing, mt, mt.forgetCommitmentsTail));
  if ((p?.closes_correction_reviews ?? []).length > 0) lines.push(t.lineReviews);
  if ((p?.export_dates ?? []).length > 0) lines.push(fill(mt.forgetExports, { dates: p.export_dates.join(", ") }));
  return lines;
}

// "characters 12 to 40" for a "12:40" span, else the span as it is.
export function spanText(span, t) {
  const m = /^(\d+):(\d+)$/.exec(String(span ?? ""));
  return m ? fill(t.spanChars, { start: m[1], end: m[2] }) : String(span ?? "");
}

export function heldReason(reason, t) {
  if (reason === null || reason === undefined) return t.reasonUnknown;
  // The store keeps the reasons in snake case.
  const words = String(reason).replaceAll("_", " ").replace("third party", "third-party");
  return { "suspected instructions": t.reasonInstructions, "suspected third-party sensitive data": t.reasonThirdParty }[words] ?? String(reason);
}

export function reviewProgress(candidates, dropped, t) {
  const shown = candidates.filter((c) => c.state !== "quarantined");
  const decided = shown.filter((c) => c.state === "accepted" || c.state === "rejected").length;
  let line = shown.length ? fill(t.progress, { decided, total: shown.length }) : t.nothingWaiting;
  if (dropped > 0) line += (/[.。।۔]$/.test(line) ? "" : ".") + fill(counted(t.droppedOne, t.droppedMany, dropped), { n: dropped });
  return line;
}

// The chunks of an export of `size` bytes: [index, start, end) each, at
// least one, so an empty file still sends chunk 0.
export function chunkPlan(size, chunk = CHUNK_BYTES) {
  const total = Math.max(0, Math.floor(Number(size) || 0));
  const out = [];
  let index = 0;
  do {
    const start = index * chunk;
    out.push({ index, start, end: Math.min(total, start + chunk) });
    index += 1;
  } while (index * chunk < total);
  return out;
}

const MONTHS_EN = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// "Chats imported 5 Mar 2026": the source name of an import, in English.
export function importSourceName(ms) {
  const d = new Date(ms);
  return `Chats imported ${d.getDate()} ${MONTHS_EN[d.getMonth()]} ${d.getFullYear()}`;
}

const IMPORT_NAME = /^Chats imported (\d{1,2}) ([A-Z][a-z]{2}) (\d{4})$/;

// A document's name as the page shows it. An import's name is stored in
// English, the same on every device and after a restore; it is read in the
// display language. Every other name is the file's own.
export function shownDocumentName(name, t, mt) {
  const m = IMPORT_NAME.exec(String(name ?? ""));
  const month = m ? MONTHS_EN.indexOf(m[2]) : -1;
  if (month < 0 || !t?.chatsImported || !mt?.months) return name;
  // The stored name always carries its year, so the date does too.
  return fill(t.chatsImported, { date: monthDay(new Date(Number(m[3]), month, Number(m[1])), mt, false, 0) });
}

// The reading model's offer: the button's label (the size, "Try again" after
// a failure, the Local only line when downloads are off), the progress
// status and whole percent, and the failure's sentence.
export function ocrOfferLines(offer, t) {
  const failure = offer.failure ? downloadStopText(offer.failure, { found: offer.found, size: Number(offer.sizeBytes) > 0 ? decimalSize(offer.sizeBytes) : null }) : null;
  const button = offer.refused ? t.ocrBlocked : failure ? t.tryAgain : fill(t.ocrDownload, { size: decimalSize(offer.sizeBytes) });
  const total = Number(offer.totalBytes);
  const pct = offer.state === "verifying" ? 100 : total > 0 ? Math.min(100, Math.round((Number(offer.bytesDone) / total) * 100)) : 0;
  return { failure, button, status: offer.state === "verifying" ? t.ocrChecking : t.ocrDownloading, pct };
}
