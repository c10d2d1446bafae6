// How the network record reads: byte counts, the summary line, the names
// made from a model reference, the grouping of the history by host, and the
// time range of the "today" receipt. Pure functions over ledger entries;
// the store and the screen only call them.
import { fill } from "../strings/language.js";
import { ltrIsolate } from "../strings/formats.js";

// Decimal units, at most TB: a person compares these with what their
// connection meter shows, not with file sizes on disk. The figure and its
// unit read left to right on a right-to-left page too.
export function formatBytes(value) {
  return ltrIsolate(bytesWords(value));
}

// Sent and received as one run, "82 B / 0 B", in that order on any page.
// Each figure keeps its unit (no-break spaces): a wrapped pair never leaves
// "B" alone at the start of the next line.
export function bytesPair(sent, received) {
  const joined = (value) => bytesWords(value).replace(" ", "\u00a0");
  return ltrIsolate(`${joined(sent)} / ${joined(received)}`);
}

function bytesWords(value) {
  let n = Number(value);
  if (!Number.isFinite(n) || n < 0) n = 0;
  if (n < 1000) return `${Math.round(n)} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let unit = 0;
  n /= 1000;
  while (n >= 1000 && unit < units.length - 1) {
    n /= 1000;
    unit += 1;
  }
  const shown = n >= 100 || Number.isInteger(n) ? String(Math.round(n)) : (Math.round(n * 10) / 10).toString();
  return `${shown} ${units[unit]}`;
}

// What a consent question's text weighs on the wire.
export function utf8Length(text) {
  return new TextEncoder().encode(String(text ?? "")).length;
}

export function summaryLine(summary, t) {
  const n = Number(summary?.connections) || 0;
  if (n === 0) return t.summaryNone;
  return fill(n === 1 ? t.summaryOne : t.summaryMany, {
    n, sent: formatBytes(summary.bytesOut), received: formatBytes(summary.bytesIn),
  });
}

// A receipt's headline counts the tries that connected; the others (refused,
// or the server never reached) are a line of their own, and only a receipt
// with neither says that nothing left.
export function receiptCounts(receipt, t) {
  const n = Number(receipt?.connections) || 0;
  const tried = Number(receipt?.notConnected) || 0;
  return {
    headline: fill(t.receiptLine, {
      count: fill(n === 1 ? t.connectionOne : t.connectionMany, { n }),
      sent: formatBytes(receipt?.bytesOut), received: formatBytes(receipt?.bytesIn),
    }),
    notConnected: tried > 0 ? fill(tried === 1 ? t.notConnectedOne : t.notConnectedMany, { n: tried }) : null,
    nothingLeft: n === 0 && tried === 0,
  };
}

// The public AI services the app refuses to send chat text to; an entry to
// one of them can only come from an earlier version.
export const PUBLIC_AI_HOSTS = [
  "api.openai.com", "*.openai.com", "api.anthropic.com", "*.anthropic.com", "generativelanguage.googleapis.com",
  "*.mistral.ai", "api.cohere.ai", "*.cohere.com", "api.groq.com", "api.together.xyz", "api.perplexity.ai",
  "api.deepseek.com", "*.x.ai",
];

export function isPublicAiHost(host, patterns = PUBLIC_AI_HOSTS) {
  const bare = String(host ?? "").replace(/:\d+$/, "").replace(/\.+$/, "").toLowerCase();
  if (!bare) return false;
  return patterns.some((p) => (p.startsWith("*.") ? bare === p.slice(2) || bare.endsWith(p.slice(1)) : bare === p));
}

export function purposeLabel(entry, t) {
  if (entry.purpose === "cloud_provider" && isPublicAiHost(entry.host)) return t.earlierVersion;
  return t.purposes[entry.purpose] ?? t.purposes.other;
}

export function categoryText(entry, t, thisDevice) {
  if (entry.purpose === "local_api") return fill(t.localApiCategory, { thisDevice });
  if (entry.purpose === "support_ticket" && entry.category === "query_text") return t.supportMessage;
  if (entry.purpose === "device_link" && entry.category === "chat_text") return t.betweenDevices;
  // A test of a server you added sends the word "ping" or asks for its list
  // of models, nothing more: its ledger row does not say which.
  if (entry.purpose === "cloud_provider" && entry.category === "none") return t.serverTest;
  return t.categories[entry.category] ?? t.categories.none;
}

// A receipt line's purpose, what went and the result, from the record's own
// names (the receipt's English words are for its saved file).
export function receiptEntryWords(e, t, thisDevice) {
  const entry = { host: e.host, purpose: e.purposeName, category: e.category };
  const result = e.notAsked ? t.notAsked : t.outcomes[e.outcome] ?? e.result;
  return [purposeLabel(entry, t), categoryText(entry, t, thisDevice), result];
}

// The receipt's heading names what it covers: today, or the chat chosen.
export function receiptTitle(scope, chatTitle, t) {
  if (scope !== "chat") return t.receiptToday;
  return chatTitle ? fill(t.receiptChat, { title: chatTitle }) : t.receiptOneChat;
}

const REF_MARKS = ["catalogue id:", "hub file:", "hub repo:"];

export function modelRef(detail) {
  const text = String(detail ?? "");
  for (const mark of REF_MARKS) {
    const at = text.indexOf(mark);
    if (at >= 0) return text.slice(at + mark.length).trim();
  }
  return text.trim();
}

const QUANT = /[-_]((?:I?Q\d(?:_[A-Za-z0-9]+)*)|BF16|F16)$/i;
const SIZE_WORD = /^[a-z]?\d+(?:\.\d+)?[bm]$/i;

// A person-readable name for a file a download asked for.
export function nameFromRef(ref, fallback = "a model") {
  let text = String(ref ?? "").trim();
  if (!text) return fallback;
  if (text.includes("--")) {
    const parts = text.split("--").filter((p) => p !== "");
    text = parts.length >= 3 && parts[0].toLowerCase() === "hf" ? parts.slice(2).join(" ") : parts.at(-1) ?? "";
  } else if (text.includes("/")) {
    text = text.split("/").filter((p) => p !== "").at(-1) ?? "";
  }
  text = text.replace(/\.gguf$/i, "").replace(/[-_ ]gguf$/i, "");
  let quant = "";
  const q = text.match(QUANT);
  if (q) {
    quant = q[1].toUpperCase();
    text = text.slice(0, q.index);
  }
  let words = text.replace(/[-_]+/g, " ").trim().split(/\s+/).filter(Boolean);
  if (words.at(-1)?.toLowerCase() === "it") words = words.slice(0, -1);
  if (words.length === 0) return fallback;
  const name = words
    .map((w) => (SIZE_WORD.test(w) ? w.toUpperCase() : /^[a-z]/.test(w) ? w[0].toUpperCase() + w.slice(1) : w))
    .join(" ");
  return quant ? `${name} (${quant})` : name;
}

const runKey = (e) => `${e.sessionId}\u0000${e.host}\u0000${e.purpose}\u0000${e.outcome}`;

function downloadKey(e) {
  return `${e.sessionId}\u0000${e.host}\u0000${modelRef(e.detail)}\u0000${e.outcome}`;
}

// Items of one host: {kind: "row", entry} or {kind: "download" | "burst",
// ref, entries}. Repeated requests for one file and runs of like requests
// fold into one line, so a download of many parts reads as one.
export function groupHost(entries) {
  const counts = new Map();
  for (const e of entries) if (e.purpose === "model_download") counts.set(downloadKey(e), (counts.get(downloadKey(e)) ?? 0) + 1);
  const first = [];
  const groups = new Map();
  for (const e of entries) {
    const key = e.purpose === "model_download" ? downloadKey(e) : null;
    if (key && counts.get(key) >= 2) {
      const group = groups.get(key);
      if (group) group.entries.push(e);
      else {
        const made = { kind: "download", ref: modelRef(e.detail), entries: [e] };
        groups.set(key, made);
        first.push(made);
      }
    } else first.push({ kind: "row", entry: e });
  }
  const out = [];
  for (const item of first) {
    const last = out.at(-1);
    const head = item.kind === "row" ? item.entry : item.entries[0];
    const lastHead = last ? (last.kind === "row" ? last.entry : last.entries[0]) : null;
    if (!last || runKey(lastHead) !== runKey(head)) {
      out.push(item);
      continue;
    }
    if (last.kind !== "row" && item.kind === "row") last.entries.push(item.entry);
    else if (last.kind === "download" && item.kind === "download" && (!last.ref || !item.ref)) {
      const joined = [...last.entries, ...item.entries];
      const lead = joined.findIndex((e) => modelRef(e.detail) !== "");
      if (lead > 0) joined.unshift(...joined.splice(lead, 1));
      last.entries = joined;
      last.ref = last.ref || item.ref;
    } else if (last.kind === "row" && item.kind === "row") {
      out[out.length - 1] = {
        kind: head.purpose === "model_download" ? "download" : "burst",
        ref: modelRef(lastHead.detail),
        entries: [lastHead, head],
      };
    } else out.push(item);
  }
  return out;
}

// Hosts in order of first appearance, each with its items and sums.
export function groupByHost(entries, t) {
  const hosts = new Map();
  for (const e of entries) {
    if (!hosts.has(e.host)) hosts.set(e.host, []);
    hosts.get(e.host).push(e);
  }
  return [...hosts].map(([host, list]) => {
    const labels = [];
    for (const e of list) {
      const label = purposeLabel(e, t);
      if (!labels.includes(label)) labels.push(label);
    }
    return {
      host,
      count: list.length,
      bytesOut: list.reduce((s, e) => s + (Number(e.bytesOut) || 0), 0),
      bytesIn: list.reduce((s, e) => s + (Number(e.bytesIn) || 0), 0),
      purposes: labels.join(" · "),
      items: groupHost(list),
    };
  });
}

export function groupLine(group, t, time) {
  const head = group.entries[0];
  const result = (t.outcomes[head.outcome] ?? head.outcome).toLowerCase();
  const bytesIn = group.entries.reduce((s, e) => s + (Number(e.bytesIn) || 0), 0);
  if (group.kind === "download") {
    return fill(t.downloadGroupLine, {
      model: group.ref ? nameFromRef(group.ref, t.aModel) : t.aModel, size: formatBytes(bytesIn), host: head.host, time, result,
    });
  }
  const total = group.entries.reduce((s, e) => s + (Number(e.bytesOut) || 0) + (Number(e.bytesIn) || 0), 0);
  return [purposeLabel(head, t), head.host, formatBytes(total), time, result].join(" · ");
}

// The local calendar date, "YYYY-MM-DD", of a moment.
export function localDate(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function localMidnight(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date ?? ""));
  if (!m) return null;
  const at = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(at.getTime()) || localDate(at.getTime()) !== date ? null : at;
}

// The receipt's range: "today" runs from the person's own midnight of the
// from date to the next midnight after the to date, cut at now (the end is
// exclusive, so a record of this very millisecond counts).
export function receiptFilter({ scope, from, to, chatId, includeText }, now = Date.now()) {
  if (scope === "chat") return chatId ? { range: "all", conversationId: chatId, includeText: !!includeText } : null;
  const start = localMidnight(from);
  const end = localMidnight(to);
  if (!start || !end) return null;
  const after = new Date(end.getFullYear(), end.getMonth(), end.getDate() + 1).getTime();
  const toMs = Math.min(after, now + 1);
  if (toMs <= start.getTime()) return null;
  return { range: "all", fromMs: start.getTime(), toMs, includeText: !!includeText };
}

// Does a live ledger event belong in the list the filter shows? null when
// the session it needs is not known yet.
export function matchesFilter(entry, filter, sessionId) {
  if (filter.purpose && entry.purpose !== filter.purpose) return false;
  if (filter.outcome && entry.outcome !== filter.outcome) return false;
  if (filter.range === "session") {
    if (!sessionId) return null;
    return entry.sessionId === sessionId;
  }
  return true;
}

// The list after one live event: replaced, removed, or put in time order.
export function applyEvent(list, entry, matches) {
  const at = list.findIndex((e) => e.id === entry.id);
  if (at >= 0) return matches ? list.map((e, i) => (i === at ? entry : e)) : list.filter((_, i) => i !== at);
  if (!matches) return list;
  const before = list.findIndex((e) => Number(e.atMs) <= Number(entry.atMs));
  if (before < 0) return [...list, entry];
  return [...list.slice(0, before), entry, ...list.slice(before)];
}
