// The Sources under a local answer and the passage they open. Citations
// carry byte offsets into the document's UTF-8 text; the page marks text by
// string positions, so offsets are converted here and nowhere else.
import { signal } from "@preact/signals";

export const QUOTE_LIMIT = 180;
export const QUOTE_LINES = 3;

const CHAT_PREFIX = "chat message ";
const BROUGHT_PREFIX = "brought from ";
const REMEMBERED = "typed in Remember";
// The other AI apps memories can be brought from, by source id.
const SOURCE_APPS = new Map([["chatgpt", "ChatGPT"], ["claude", "Claude"], ["gemini", "Gemini"], ["copilot", "Copilot"], ["other", "Other"]]);

// How one citation reads: forgotten, a chat message (here or elsewhere),
// brought from another app, typed in Remember, or a file.
export function sourceKind(source, messages = []) {
  if (!source || source.forgotten) return { kind: "forgotten" };
  const name = String(source.fileName ?? "");
  if (name.startsWith(CHAT_PREFIX)) {
    const id = name.slice(CHAT_PREFIX.length);
    const here = id ? messages.find((m) => m.id === id) : null;
    return here ? { kind: "this-chat", messageId: id, createdAt: here.createdAt } : { kind: "other-chat" };
  }
  if (name.startsWith(BROUGHT_PREFIX)) return { kind: "brought", app: SOURCE_APPS.get(name.slice(BROUGHT_PREFIX.length)) ?? "" };
  if (name === REMEMBERED) return { kind: "remembered" };
  return { kind: "file", name };
}

// Local hour without padding, a colon and two-digit minutes.
export function chatTime(ms) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// The quote cut to the character or line limit; a cut lands on the last
// space when that space is past 60 % of the limit. Counts code points, so
// a character outside the basic plane is never split.
export function clampQuote(text, limit = QUOTE_LIMIT, lines = QUOTE_LINES) {
  const chars = Array.from(String(text ?? ""));
  let end = chars.length;
  let newlines = 0;
  for (let i = 0; i < chars.length; i += 1) {
    if (chars[i] === "\n" && ++newlines === lines) { end = i; break; }
  }
  end = Math.min(end, limit);
  if (end >= chars.length) return { text: chars.join(""), clamped: false };
  let cut = end;
  const space = chars.lastIndexOf(" ", end);
  if (space > limit * 0.6) cut = space;
  return { text: chars.slice(0, cut).join("").trimEnd() + "…", clamped: true };
}

const encoder = new TextEncoder();

// The string index where the given count of UTF-8 bytes of text ends. An
// offset inside a character moves to that character's start; one past the
// end, or not a whole number, is clamped.
export function byteToIndex(text, bytes) {
  const want = Number.isFinite(bytes) ? Math.max(0, Math.floor(bytes)) : 0;
  let seen = 0;
  let index = 0;
  for (const ch of text) {
    const size = encoder.encode(ch).length;
    if (seen + size > want) return index;
    seen += size;
    index += ch.length;
  }
  return index;
}

// The viewer's text split around the cited span.
export function passageParts(text, charStart, charEnd) {
  const body = String(text ?? "");
  const start = byteToIndex(body, charStart);
  const end = Math.max(start, byteToIndex(body, charEnd));
  return { before: body.slice(0, start), marked: body.slice(start, end), after: body.slice(end) };
}

// The viewer's state from the command's answer; any other status, or a
// malformed ready answer, is an unreadable passage.
export function passageState(answer, ids) {
  if (answer?.status === "forgotten") return { status: "forgotten" };
  if (answer?.status === "ready" && typeof answer.text === "string") {
    return {
      status: "ready", ...ids,
      name: String(answer.fileName ?? ""),
      ...passageParts(answer.text, answer.charStart, answer.charEnd),
    };
  }
  return { status: "unreadable" };
}

// The one open passage; a later open wins over an earlier answer.
export function createPassageViewer(call) {
  const passage = signal({ status: "closed" });
  let generation = 0;
  return {
    passage,
    async open(documentId, passageId) {
      const mine = ++generation;
      passage.value = { status: "loading" };
      let next;
      try {
        next = passageState(await call("memory_document_passage", { documentId, passageId }), { documentId, passageId });
      } catch {
        next = { status: "unreadable" };
      }
      if (mine === generation) passage.value = next;
    },
    close() {
      generation += 1;
      passage.value = { status: "closed" };
    },
  };
}
