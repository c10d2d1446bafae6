// The Memory screen's rules that hold no state: filter arguments, lines and
// labels, the History rows, the forget lines, the small-talk phrases and
// the memory-link check. Texts come in as a string table.
import { fill, counted } from "../strings/language.js";
import { listText } from "../strings/formats.js";
import { appDetailsShown } from "../ipc/errors.js";

export const PAGE_SIZE = 30;
export const EVENT_PAGE_SIZE = 30;
export const SEARCH_DEBOUNCE_MS = 200;
export const MAX_MEMORY_TEXT = 500;
const DAY_MS = 86_400_000;

export const SOURCE_APPS = ["chatgpt", "claude", "gemini", "copilot", "other"];
const APP_LABELS = { chatgpt: "ChatGPT", claude: "Claude", gemini: "Gemini", copilot: "Copilot", other: "Other" };

export function appLabel(app, t) {
  return Object.prototype.hasOwnProperty.call(APP_LABELS, app) ? APP_LABELS[app] : t.anotherApp;
}

// Lengths and cuts by code point, so an emoji is one character everywhere.
export function codePoints(text) {
  return [...String(text ?? "")].length;
}

export function cutToCodePoints(text, max = MAX_MEMORY_TEXT) {
  const chars = [...String(text ?? "")];
  return chars.length > max ? chars.slice(0, max).join("") : String(text ?? "");
}

export function validMemoryText(text) {
  const n = codePoints(String(text ?? "").trim());
  return n >= 1 && n <= MAX_MEMORY_TEXT;
}

export function canSaveCorrection(text, current) {
  return validMemoryText(text) && String(text).trim() !== String(current ?? "").trim();
}

// What a list request filters by; absent filters are left out.
export function filterArgs({ query, kindFilter, sourceFilter, dateRange, privateOnly, broughtFrom }, now) {
  const args = {};
  const q = String(query ?? "").trim();
  if (q) args.query = q;
  if (kindFilter) args.kind = kindFilter;
  if (sourceFilter) args.source = sourceFilter;
  const days = { week: 7, month: 30, year: 365 }[dateRange];
  if (days) args.since = now - days * DAY_MS;
  if (privateOnly) args.useInAnswers = false;
  if (broughtFrom) args.broughtFrom = broughtFrom;
  return args;
}

export function filterBadge({ kindFilter, sourceFilter, dateRange, privateOnly, broughtFrom }) {
  return [privateOnly, broughtFrom, kindFilter, sourceFilter, dateRange && dateRange !== "any"].filter(Boolean).length;
}

export function countLine(overview, t) {
  if (!overview || (!overview.memories && !overview.documents)) return "";
  const part = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  return listText([part(overview.memories ?? 0, t.memoryOne, t.memoryMany), part(overview.documents ?? 0, t.documentOne, t.documentMany)]);
}

// "you told US" reads as shouting; the app writes it as "us".
export function shownText(text) {
  return String(text ?? "").replace(/\b(you\s+told\s+)US\b/gi, (whole, lead) => (whole.slice(lead.length) === "US" ? `${lead}us` : whole));
}

export function monthDay(date, t, longMonth, now) {
  const months = longMonth ? t.monthsLong : t.months;
  const base = `${date.getDate()} ${months[date.getMonth()]}`;
  return date.getFullYear() === new Date(now).getFullYear() ? base : `${base} ${date.getFullYear()}`;
}

export function rowTime(at, now, t) {
  const ago = now - at;
  const date = new Date(at);
  const full = monthDay(date, t, false, now);
  if (ago < 60_000) return { text: t.justNow, title: full };
  if (ago < 3_600_000) return { text: fill(t.minutesAgo, { n: Math.floor(ago / 60_000) }), title: full };
  if (ago < DAY_MS) return { text: fill(t.hoursAgo, { n: Math.floor(ago / 3_600_000) }), title: full };
  return { text: full, title: full };
}

// Day, month name, year when not this one, then hours and minutes.
export function whenText(at, now, t) {
  const d = new Date(at);
  const hm = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  return `${monthDay(d, t, true, now)} ${hm}`;
}

// A date without a time (an exact day in ms) is read in UTC.
export function dayText(iso, now, t) {
  const ms = typeof iso === "number" ? iso : Date.parse(iso);
  if (!Number.isFinite(ms)) return null;
  let d = new Date(ms);
  if (ms % DAY_MS === 0) d = new Date(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate());
  return monthDay(d, t, true, now);
}

export function localDate(now = Date.now()) {
  const d = new Date(now);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

export function sectionTitle(s, sources, t) {
  if (String(s.query ?? "").trim() || s.kindFilter || s.sourceFilter || (s.dateRange && s.dateRange !== "any")) return t.matches;
  if (s.broughtFrom) {
    const found = sources.find((x) => x.app === s.broughtFrom);
    return fill(t.fromApp, { app: found?.label || t.thisApp });
  }
  if (s.privateOnly) return t.privateTitle;
  return t.recent;
}

// Consecutive uses of one memory with one text inside one minute are one row.
export function collapseEvents(events) {
  const rows = [];
  for (const e of events) {
    const last = rows[rows.length - 1];
    if (last && e.kind === "used" && last.event.kind === "used" && e.memoryId && last.event.memoryId === e.memoryId
      && last.event.text === e.text && Math.floor(last.event.at / 60_000) === Math.floor(e.at / 60_000)) {
      last.repeat += 1;
    } else rows.push({ event: e, repeat: 1 });
  }
  return rows;
}

export function entityPhrase(kind, t) {
  return t.entity[kind] ?? t.entity.other;
}

export function eventKindLabel(row, t) {
  const label = t.eventKinds[row.event.kind] ?? row.event.kind;
  return row.repeat > 1 ? `${label} (×${row.repeat})` : label;
}

export function eventBody(e, t) {
  if (e.kind === "forgotten") return t.youForgot + entityPhrase(e.entityKind, t);
  if (e.kind === "used") {
    const n = e.count > 1 ? e.count : 1;
    if (!e.text) return counted(t.usedCountOne, t.usedCountMany, n);
    const snippet = `“${e.text}”`;
    return n > 1 ? fill(t.usedSnippetMore, { snippet, more: n - 1 }) : fill(t.usedSnippet, { snippet });
  }
  return e.source ? `“${e.text ?? ""}” · ${sourceText(e.source, t)}` : `“${e.text ?? ""}”`;
}

export function eventProof(e, now, t) {
  let what = entityPhrase(e.entityKind, t);
  if (e.citations > 0) what += fill(t.proofCitations, { n: e.citations });
  let line = fill(t.proofLine, { when: whenText(e.at, now, t), what });
  if (e.verification === "purged") line += t.proofPurged;
  else if (e.verification != null && e.verification !== "") line += fill(t.proofPending, { verification: e.verification });
  return line;
}

function countOf(list, kind) {
  return (list ?? []).filter((x) => x?.kind === kind).length;
}

export function commitmentsLine(n, t, tail) {
  return `${n} ${n === 1 ? t.commitmentKeeps : t.commitmentsKeep}${tail}`;
}

export function forgetLines(p, t) {
  const lines = [];
  const versions = countOf(p.will_remove, "version");
  lines.push(versions > 1 ? fill(t.forgetVersions, { v: versions }) : t.forgetOne);
  if (countOf(p.will_remove, "candidate") > 0) lines.push(t.forgetCandidate);
  const losing = (p.commitments_that_lose_link ?? []).length;
  if (losing > 0) lines.push(commitmentsLine(losing, t, t.forgetCommitmentsTail));
  if ((p.closes_correction_reviews ?? []).length > 0) lines.push(t.forgetReviews);
  const citing = p.chat_answers_citing ?? 0;
  if (citing > 0) lines.push(counted(t.usedInOne, t.usedInMany, citing) + t.forgetCitingTail);
  if (p.document_stays) lines.push(fill(t.documentStays, { name: p.document_stays }));
  if ((p.export_dates ?? []).length > 0) lines.push(fill(t.forgetExports, { dates: p.export_dates.join(", ") }));
  return lines;
}

export function proofLines(p, t) {
  const word = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  const parts = [word(countOf(p.will_remove, "memory"), t.memoryOne, t.memoryMany)];
  const more = [[countOf(p.will_remove, "version"), t.versionOne, t.versionMany],
    [countOf(p.will_remove, "candidate"), t.suggestionOne, t.suggestionMany],
    [p.chat_answers_citing ?? 0, t.citationOne, t.citationMany],
    [p.search_vectors ?? 0, t.searchEntryOne, t.searchEntryMany]];
  for (const [n, one, many] of more) if (n > 0) parts.push(word(n, one, many));
  const lines = [`${t.removedPrefix}${listText(parts)}.`, t.notInExports];
  const losing = (p.commitments_that_lose_link ?? []).length;
  if (losing > 0) lines.push(commitmentsLine(losing, t, t.proofCommitmentsTail));
  if (p.document_stays) lines.push(fill(t.documentStays, { name: p.document_stays }));
  if ((p.export_dates ?? []).length > 0) lines.push(fill(t.proofExports, { dates: p.export_dates.join(", ") }));
  return lines;
}

// The app names a memory's source in English ("From chat: Trip",
// "Brought from Claude", …); the page says it in its own language, keeping
// the title, app or file the label carries. A label of another shape is shown
// as it came.
const SOURCE_FORMS = [
  [/^Remembered by you$/, (t) => t.rememberedByYou],
  [/^From chat(?:: (.+))?$/s, (t, title) => (title ? `${t.fromChat}: ${title}` : t.fromChat)],
  [/^From a photo in chat(?:: (.+))?$/s, (t, title) => (title ? `${t.fromPhoto}: ${title}` : t.fromPhoto)],
  [/^Brought from (.+)$/s, (t, app) => fill(t.broughtFrom, { app })],
  [/^From document: (.+)$/s, (t, origin) => fill(t.fromDocument, { origin })],
  [/^From (.+)$/s, (t, app) => fill(t.fromApp, { app })],
];

export function sourceText(label, t) {
  const text = String(label ?? "");
  for (const [form, say] of SOURCE_FORMS) {
    const found = form.exec(text);
    if (found) return say(t, found[1]);
  }
  return text;
}

export function provenanceLine(detail, t) {
  if (detail.source) return sourceText(detail.source, t);
  const span = detail.provenance?.source_span ?? null;
  const origin = String(detail.provenance?.origin ?? "");
  if (span === null || origin.startsWith("typed in Remember ")) return t.rememberedByYou;
  if (origin.startsWith("chat message ") || origin.startsWith("photo in message ")) return t.fromChat;
  const brought = /^brought from (\S+) /.exec(origin);
  if (brought) return fill(t.broughtFrom, { app: appLabel(brought[1], t) });
  return fill(t.fromDocument, { origin });
}

export function usageLine(usage, now, t) {
  const n = usage?.answers ?? 0;
  if (n === 0) return t.notUsedYet;
  let line = counted(t.usedInOne, t.usedInMany, n);
  if (usage.last) {
    const date = dayText(usage.last.at, now, t) ?? "";
    line += `  ${fill(t.lastUse, { question: String(usage.last.question ?? "").trim(), date })}`;
  }
  return line;
}

// The microphone-test phrases count as small talk whatever the app says.
const COUNT = "1(?:[ ,]+2(?:[ ,]+3)?)?";
const COUNT_2 = "1[ ,]+2(?:[ ,]+3)?";
const MIC_TEST = new RegExp(`^(?:${[
  "can you hear me", "do you hear me",
  "testing (?:the )?(?:mic|microphone)",
  `(?:mic|microphone) check(?: check)?(?:[ ,]+${COUNT})?`,
  `(?:(?:test|testing)[ ,]+){1,3}(?:${COUNT_2}|test|testing)`,
].map((p) => `(?:${p})`).join("|")})$`, "i");

export function isMicTest(text) {
  const body = String(text ?? "").replace(/^\s+/, "").replace(/[?!. ]+$/, "");
  return MIC_TEST.test(body);
}

export const TIER1_WHAT = {
  private_key_material: "privateKey", api_token_or_credential: "apiToken", payment_card_number: "paymentCard", government_identifier: "governmentId",
};
const UNEXPECTED = new Set(["too_long", "unsupported_memory_kind", "duplicate", "model_unavailable", "document_read_failed", "document_too_large",
  "insufficient_space", "space_unverified", "extraction_in_progress", "inference_unavailable", "cancelled", "missing_commitment_field",
  "unknown_commitment", "commitment_not_open", "invalid_link_target", "invalid_due_date", "invalid_commitment_field", "unknown_memory",
  "memory_kind_mismatch", "unknown_correction", "invalid_consequence_decision", "open_correction_review", "commitment_not_affected_by_correction",
  "commitment_still_open", "unknown_document", "candidate_not_forgettable", "reads_in_progress", "forget_in_progress", "audio_transcribe_failed",
  "ocr_model_missing"]);

const filled = (v) => typeof v === "string" && v.trim() !== "";

// The sentence for a failed candidate decision; null means the command
// client's own text.
export function decisionText(error, t) {
  const kind = error && typeof error === "object" ? error.kind : null;
  const d = t.decision;
  if (kind === "tier1_rejected") return filled(error.class) && TIER1_WHAT[error.class] ? fill(d.tier1, { what: d.tier1What[TIER1_WHAT[error.class]] }) : null;
  // The reason and detail are the app's English words.
  if (kind === "write_blocked") return filled(error.reason) && appDetailsShown() ? fill(d.writeBlocked, { reason: error.reason }) : null;
  if (kind === "storage_failure") return filled(error.detail) && appDetailsShown() ? fill(d.storageFailure, { detail: error.detail }) : null;
  const plain = { empty_content: d.emptyContent, missing_edited_content: d.missingEdited, unknown_candidate: d.unknownCandidate,
    candidate_not_quarantined: d.notQuarantined, store_unavailable: d.storeUnavailable, not_implemented: d.notImplemented };
  if (kind && plain[kind]) return plain[kind];
  if (kind && UNEXPECTED.has(kind)) return d.unexpected;
  return null;
}

const LINK_ACTIONS = new Set(["open", "forget", "correct", "remember", "home", "documents", "commitments", "passage"]);

// A link from elsewhere in the page; anything malformed is ignored.
export function acceptMemoryLink(detail) {
  if (!detail || typeof detail !== "object" || !LINK_ACTIONS.has(detail.action) || typeof detail.memoryId !== "string") return null;
  const hasDoc = detail.documentId !== undefined && detail.documentId !== null;
  const hasPassage = detail.passageId !== undefined && detail.passageId !== null;
  if (detail.action === "passage") {
    if (!filled(detail.documentId) || !filled(detail.passageId)) return null;
  } else if (hasDoc || hasPassage) return null;
  if (["open", "forget", "correct"].includes(detail.action) && detail.memoryId === "") return null;
  return detail;
}
