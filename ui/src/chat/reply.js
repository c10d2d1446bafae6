// One reply's events folded into a state: the reduce table, the end rule,
// model keys, and the sentences a chat failure becomes. Pure functions: the
// store and its tests share them, and nothing here reads the page.
import { errorText } from "../ipc/errors.js";
import { chatText } from "../strings/tables/chat.js";

export const EMPTY_REPLY = Object.freeze({
  messageId: null,
  userMessageId: null,
  text: "",
  reasoning: "",
  phase: null,
  memories: null,
  documentSources: null,
  modelChanged: null,
  usage: null,
  error: null,
  finish: null,
  done: null,
});

// The storage-protection refusal in the page's language; the chat screen
// knows it by its words to offer the way to the setting.
export const storageSentence = () => chatText.storagePaused;
const CUSTODY = /storage custody is not verified/i;

const str = (v) => (typeof v === "string" ? v : "");
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);

// Whether a failure is the storage-protection refusal, in any of its forms.
export function isStorageRefusal(error) {
  if (typeof error === "string") return CUSTODY.test(error);
  if (!error || typeof error !== "object") return false;
  if ([error.text, error.reason, error.message, error.detail].some((v) => typeof v === "string" && CUSTODY.test(v))) return true;
  return error.kind === "write_blocked" && !str(error.text) && !str(error.reason) && !str(error.message);
}

export function chatErrorText(error) {
  return isStorageRefusal(error) ? storageSentence() : errorText(error);
}

export function isReplyEnd(event) {
  return !!event && (event.type === "done" || event.type === "error");
}

// The fold. An unknown type, or a known one with members missing, leaves
// the state as it was (members default the way the app would send them).
export function reduceReply(state, event) {
  if (!event || typeof event !== "object" || typeof event.type !== "string") return state;
  switch (event.type) {
    case "started":
      return { ...state, messageId: str(event.messageId) || state.messageId, userMessageId: str(event.userMessageId) || state.userMessageId };
    case "phase":
      return typeof event.phase === "string" ? { ...state, phase: event.phase } : state;
    case "token":
      return typeof event.text === "string" ? { ...state, text: state.text + event.text } : state;
    case "reasoning":
      return typeof event.text === "string" ? { ...state, reasoning: state.reasoning + event.text } : state;
    case "memories":
      return {
        ...state,
        memories: {
          used: num(event.used) ?? 0,
          available: num(event.available),
          refs: Array.isArray(event.refs) ? event.refs : [],
          profile: event.profile === true,
        },
      };
    case "documentSources":
      return Array.isArray(event.sources) ? { ...state, documentSources: event.sources } : state;
    case "modelChanged":
      return { ...state, modelChanged: { from: event.from ?? null, to: event.to ?? null, windowTokens: num(event.windowTokens) } };
    case "usage":
      return {
        ...state,
        usage: {
          prompt: num(event.prompt),
          completion: num(event.completion),
          tps: num(event.tps),
          ttftMs: num(event.ttftMs),
          loadMs: num(event.loadMs),
        },
      };
    case "done": {
      const message = event.message && typeof event.message === "object" ? event.message : null;
      return {
        ...state,
        finish: str(event.finish) || message?.finish || "stop",
        done: message,
        messageId: state.messageId ?? (message && str(message.id) ? message.id : null),
      };
    }
    case "error": {
      const message = str(event.message);
      return { ...state, error: { kind: str(event.kind) || "engine", message: isStorageRefusal(message) ? storageSentence() : message } };
    }
    default:
      return state;
  }
}

// Model keys: a local id as it is; "cloud:server/model"; "link:device/model".
export function isRemoteKey(key) {
  return typeof key === "string" && (key.startsWith("cloud:") || key.startsWith("link:"));
}

export function keyOfRef(ref) {
  if (!ref || typeof ref !== "object") return "";
  const provider = str(ref.provider);
  if (provider.startsWith("cloud:") || provider.startsWith("link:")) return `${provider}/${str(ref.model)}`;
  return str(ref.model);
}

export function refOfKey(key) {
  if (!isRemoteKey(key)) return { provider: "local", model: key, label: "" };
  const cut = key.indexOf("/");
  if (cut < 0) return { provider: key, model: "", label: "" };
  return { provider: key.slice(0, cut), model: key.slice(cut + 1), label: "" };
}

// A memory-related failure of a reply.
export function isMemoryError(error) {
  if (!error) return false;
  return error.kind === "memory_tight" || (error.kind === "engine" && /not enough (free )?memory/i.test(error.message ?? ""));
}

// The first sentence of a failure, capitalised and closed with a stop.
export function firstSentence(text) {
  const t = str(text).trim();
  const m = t.match(/^.*?[.!?](\s|$)/);
  let s = (m ? m[0] : t).trim();
  if (!s) return s;
  s = s[0].toUpperCase() + s.slice(1);
  return /[.!?]$/.test(s) ? s : s + ".";
}
