// Every fenced code block of an answer as an artifact: its kind, the key
// that makes blocks of later answers versions of it, its name, and the web
// page a preview frame is given. Pure functions over the message list.
import { Marked } from "marked";
import { languageKey } from "../render/highlight.js";
import { diagramTitle } from "../render/diagram/index.js";
import { chartTitle, isChart } from "./chart-spec.js";

let lexer = null;

// The code tokens of a text in document order, nested ones included.
function codeTokens(text) {
  const found = [];
  const walk = (tokens) => {
    for (const token of tokens ?? []) {
      if (token.type === "code") found.push(token);
      if (token.tokens) walk(token.tokens);
      if (token.items) walk(token.items);
    }
  };
  lexer ??= new Marked({ gfm: true, breaks: false, async: false });
  walk(lexer.lexer(String(text ?? "")));
  return found;
}

const head = (text) => String(text ?? "").trimStart().slice(0, 200).toLowerCase();

// "code", "html", "svg", "mermaid" or "chart".
export function kindOf(lang, text) {
  if (lang === "svg") return "svg";
  if (lang === "html" || lang === "htm") return "html";
  if (lang === "mermaid" || lang === "mmd") return "mermaid";
  if (isChart(lang, text)) return "chart";
  const start = head(text);
  if ((lang === "xml" || lang === "") && start.startsWith("<svg")) return "svg";
  if (lang === "" && (start.startsWith("<!doctype html") || start.startsWith("<html"))) return "html";
  return "code";
}

function markupTitle(text) {
  const m = /<title[^>]*>([^<]{1,120})<\/title>/i.exec(String(text ?? ""));
  const title = m ? m[1].trim() : "";
  return title || null;
}

export function titleOf(kind, text, lang = "") {
  if (kind === "mermaid") return diagramTitle(text) ?? null;
  if (kind === "chart") return chartTitle(text, lang) ?? null;
  if (kind === "html" || kind === "svg") return markupTitle(text);
  return null;
}

export function keyOf({ kind, lang, title, ordinal }) {
  const base = kind === "code" ? `code:${lang || "text"}` : kind;
  return title ? `${base}:t:${title.toLowerCase()}` : `${base}:#${ordinal}`;
}

export function displayName(a) {
  if (a.title) return a.title;
  return `${a.kind === "code" ? a.lang || "text" : a.kind} ${a.ordinal + 1}`;
}

const inOrder = (a, b) => (a.createdAt - b.createdAt) || (a.messageId < b.messageId ? -1 : a.messageId > b.messageId ? 1 : 0) || (a.ordinal - b.ordinal);

// The artifacts of the assistant messages, sorted by time, message id, then
// block order.
export function collect(messages) {
  const list = [];
  for (const m of Array.isArray(messages) ? messages : []) {
    if (!m || m.role !== "assistant" || !m.content) continue;
    codeTokens(m.content).forEach((token, ordinal) => {
      const lang = languageKey(token.lang ?? "").toLowerCase();
      const source = token.text ?? "";
      const kind = kindOf(lang, source);
      const title = titleOf(kind, source, lang);
      const a = { id: `${m.id}#${ordinal}`, kind, lang, title, source, messageId: m.id, ordinal, createdAt: m.createdAt ?? 0 };
      a.key = keyOf(a);
      list.push(a);
    });
  }
  return list.sort(inOrder);
}

// The open thread's artifacts as the person has seen them: a branch left by
// switching versions keeps its artifacts, marked as not shown. Each message
// is scanned once; another thread starts afresh.
export function createArtifactCollector() {
  let threadId;
  let list = [];
  const scanned = new Set();
  return (thread, messages) => {
    if (thread !== threadId) {
      threadId = thread;
      list = [];
      scanned.clear();
    }
    const given = Array.isArray(messages) ? messages : [];
    const fresh = given.filter((m) => m && m.role === "assistant" && m.content && !scanned.has(m.id));
    if (fresh.length) {
      for (const m of fresh) scanned.add(m.id);
      list = [...list, ...collect(fresh)].sort(inOrder);
    }
    return { list, shown: new Set(given.map((m) => m?.id)) };
  };
}

// "empty", "incomplete" or "ready".
export function pageReadiness(text) {
  const s = String(text ?? "");
  if (!s.trim()) return "empty";
  const count = (re) => (s.match(re) ?? []).length;
  if (count(/<script\b/gi) > count(/<\/script>/gi) || count(/<style\b/gi) > count(/<\/style>/gi)) return "incomplete";
  return "ready";
}

const PAGE_POLICY = "default-src 'none'; img-src data: blob:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'";

// The document a web page's preview frame shows.
export function pageDocument(text) {
  const body = String(text ?? "").replace(/^\s*<!doctype[^>]*>/i, "").replace(/<\/?(html|head|body)\b[^>]*>/gi, "");
  return `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${PAGE_POLICY}">` +
    `<style>html,body{margin:0}body{font-family:system-ui,sans-serif}svg{max-width:100%;height:auto}</style></head><body>${body}</body></html>`;
}
