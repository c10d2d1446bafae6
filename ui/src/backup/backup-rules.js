// The backup section's sentences: sizes, count lines, result and error
// texts, and what the start-up report says about the store and an
// interrupted export. `t` is the backup table of the current language.
import { fill, counted } from "../strings/language.js";
import { notAFileText } from "../ipc/errors.js";
import { listText } from "../strings/formats.js";

export const FORMATS = {
  full: { version: "1" },
  markdown: { version: "markdown-1" },
};

// Bytes below 1,024 as bytes, else KB, MB or GB with one decimal, ".0" dropped.
export function sizeText(bytes, t) {
  const n = Number(bytes) || 0;
  if (n < 1024) return fill(t.bytes, { n });
  const units = [["kb", 1024], ["mb", 1024 ** 2], ["gb", 1024 ** 3]];
  let [key, scale] = units[0];
  for (const [k, s] of units) if (n >= s) [key, scale] = [k, s];
  return fill(t[key], { n: (n / scale).toFixed(1).replace(/\.0$/, "") });
}

const count = (g, name, n) => counted(g[`${name}One`], g[`${name}Many`], Number(n) || 0);

// The last folder name of a path, trailing slashes removed.
export function lastName(path) {
  const trimmed = String(path ?? "").replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] || trimmed;
}

export function memoryCountsLine(result, format, t) {
  const g = t.memory;
  const names = format === "markdown" ? ["memory", "commitment"] : ["memory", "version", "document", "commitment"];
  const fields = { memory: "memories", version: "versions", document: "documents", commitment: "commitments" };
  if (names.every((n) => !Number(result?.[fields[n]]))) return g.empty;
  return `${listText(names.map((n) => count(g, n, result?.[fields[n]])))}.`;
}

export function memoryFormatLine(format, t) {
  return format === "markdown"
    ? fill(t.memory.formatLineMarkdown, { version: FORMATS.markdown.version })
    : fill(t.memory.formatLineFull, { version: FORMATS.full.version });
}

export function everythingCountsLine(result, t) {
  const g = t.everything;
  const list = [["memory", "memories", t.memory], ["chat", "chats", g], ["commitment", "commitments", t.memory], ["document", "documents", t.memory]];
  if (list.every(([, field]) => !Number(result?.[field]))) return g.empty;
  return `${listText(list.map(([name, field, table]) => count(table, name, result?.[field])))}.`;
}

const RESTORED = [["chat", "chats"], ["memory", "memories"], ["commitment", "commitments"], ["document", "documents"], ["assistant", "assistants"], ["schedule", "schedules"]];

export function restoreLines(result, t) {
  const g = t.restore;
  const shown = RESTORED.filter(([, field]) => Number(result?.[field]) > 0);
  const main = shown.length === 0 ? g.allThere : fill(g.restored, { counts: listText(shown.map(([name, field]) => count(g, name, result[field]))) });
  const skipped = Number(result?.skipped_existing) || 0;
  return {
    main,
    skipped: skipped === 1 ? g.alreadyOne : skipped > 1 ? fill(g.alreadyMany, { count: skipped }) : null,
    passedOver: passedOverLines(result, g),
  };
}

// Each part a restore left out, worded from the core's keys (its kind and
// why) in the page's language; its name is the record's own, shown as given.
function passedOverLines(result, g) {
  const items = (Array.isArray(result?.passed_over_items) ? result.passed_over_items : [])
    .filter((p) => p && typeof p === "object" && typeof p.name === "string");
  const more = Number(result?.passed_over_more) || 0;
  if (items.length === 0 && more === 0) return null;
  const word = (table, key, other) => (typeof key === "string" && Object.hasOwn(table, key) ? table[key] : other);
  return {
    line: fill(g.passedOver, { count: items.length + more }),
    rows: items.map((p, i) => ({
      key: `${i} ${p.kind} ${p.name}`,
      kind: word(g.passed.kinds, p.kind, g.passed.kindOther),
      name: p.name,
      why: word(g.passed.whys, p.why, g.passed.whyOther),
    })),
    more: more > 0 ? fill(g.passed.more, { n: more }) : null,
  };
}

// The last path segment (backslashes read as slashes), percent-decoded when it can be.
export function backupFileName(path) {
  const parts = String(path ?? "").replace(/\\/g, "/").split("/");
  const last = parts[parts.length - 1];
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}

const kindOf = (e) => (e && typeof e === "object" && typeof e.kind === "string" ? e.kind : null);
const field = (e, name) => (e && typeof e[name] === "string" ? e[name] : "");

// An operating-system error in a detail: "os error 13", or Os { … }.
export function namesOsError(detail) {
  return /os error\s*\d+/i.test(detail) || /\bOs\s*\{/.test(detail);
}

function savedCommon(e, t) {
  switch (kindOf(e)) {
    case "insufficient_space": return t.noSpace;
    case "space_unverified": return t.spaceUnverified;
    case "write_blocked": return fill(t.blocked, { reason: field(e, "reason") });
    case "store_unavailable": return t.storeUnavailable;
    case "cancelled": return t.cancelled;
    case "document_too_large": return t.documentTooLarge;
    default: return null;
  }
}

// The export's words for a file it wrote found past that file's bound.
const WRITTEN_TOO_LARGE = /a file past the \d+ bytes (?:it|an export's main file) can hold/;

export function memoryErrorText(e, t) {
  if (kindOf(e) === "storage_failure") {
    const detail = field(e, "detail");
    if (WRITTEN_TOO_LARGE.test(detail)) return t.exportFileTooLarge;
    return namesOsError(detail) ? t.cannotWrite : fill(t.failed, { detail });
  }
  return savedCommon(e, t) ?? t.unexpected;
}

// Whether a failed export offers Try again: a stored document past every
// bound Tolvar keeps, or an everything export past 4 GB, fails the same way
// in any folder however often it is tried, so the card only goes back; any
// other failure (a full or read-only disk, a folder that is a file) may pass
// elsewhere or later.
export function exportRetries(e) {
  if (kindOf(e) === "document_too_large") return false;
  return !(kindOf(e) === "storage_failure" && field(e, "detail").includes(zipTooLarge));
}

// The everything export's words for an archive past what it can hold.
const zipTooLarge = "larger than 4 GB";

export function everythingErrorText(e, t) {
  if (kindOf(e) === "storage_failure") {
    const detail = field(e, "detail");
    return detail.includes(zipTooLarge) ? t.everything.tooLarge : fill(t.everything.storageError, { detail });
  }
  return savedCommon(e, t) ?? t.unexpected;
}

export function restoreErrorText(e, t) {
  const g = t.restore;
  switch (kindOf(e)) {
    case "backup_unreadable":
      return Object.hasOwn(g.unreadable, field(e, "fault"))
        ? fill(g.unreadable[e.fault], { size: sizeText(e.max_bytes, t) })
        : fill(g.failed, { detail: field(e, "detail") });
    case "storage_failure": return fill(g.failed, { detail: field(e, "detail") });
    case "write_blocked": return fill(g.blocked, { reason: field(e, "reason") });
    case "store_unavailable": return g.storeUnavailable;
    case "not_a_file": return notAFileText(e, "backup");
    default: return g.unexpected;
  }
}

// What a failed restore offers, by the failure's kind. A file that is no
// backup, is damaged, holds more than a restore takes or holds what this
// device refuses, or is something other than a file, fails the same way
// however often it is tried: only another file helps. Any other failure (a
// full disk, a busy or paused store) may pass, so Try again stays.
const RESTORE_OFFERS = { backup_unreadable: "another_file", not_a_file: "another_file" };

export function restoreOffer(e) {
  return RESTORE_OFFERS[kindOf(e)] ?? "try_again";
}

// The texts an export saved with their unreadable characters shown as
// U+FFFD, or (`list` "left_out") the rows it left out as too damaged: how
// many, and each by its kind and its first words, as the export's answer
// names them.
export function repairedLines(result, t, list = "repaired") {
  const g = t.repaired;
  const head = list === "left_out" ? t.leftOut : g;
  const rows = (Array.isArray(result?.[list]) ? result[list] : [])
    .filter((r) => r && typeof r === "object" && typeof r.label === "string");
  if (rows.length === 0) return null;
  return {
    line: counted(head.one, head.many, rows.length),
    rows: rows.map((r) => ({
      key: `${r.table} ${r.id} ${r.column}`,
      kind: typeof r.table === "string" && Object.hasOwn(g.kinds, r.table) ? g.kinds[r.table] : g.other,
      label: r.label,
    })),
  };
}

// Open unless a finished start-up report says the schema did not open.
export function storeOpen(report) {
  if (!report || report.starting) return true;
  return !report.schema || report.schema.kind === "ok";
}

export function exportInterrupted(report) {
  const ops = report?.interrupted_operations;
  if (ops?.kind !== "ok" || !Array.isArray(ops.operations)) return false;
  return ops.operations.some((op) => op.operation_type === "export" && op.last_completed_step === "writing");
}
