// What an engine failure says to the person: one sentence, what it
// offers (no model, no engine, memory) and the raw text as details when
// the sentence hides it.
import { chatText } from "../strings/tables/chat.js";
import { agentText } from "../strings/tables/agent.js";
import { errorsText } from "../strings/tables/errors.js";
import { issueText } from "../agent/agent-store.js";
import { currentLanguage, fill } from "../strings/language.js";
import { tokensText } from "./composer-items.js";
import { compactCount } from "../strings/formats.js";

export const ENGINE_MISSING = "Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.";
const NOT_READY = "the chat engine is not ready: ";
const ANSI = /\u001b\[[0-9;]*[A-Za-z]/g;
const GIB = 1024 ** 3;
// A turn's failure kinds that have a sentence among the command failures'.
const TURN_KINDS = {
  context: "context_too_small", summary: "summary_failed", instructions_too_long: "instructions_too_long", store: "storage_failure",
  model: "model_unavailable", model_type: "unsupported_model", unavailable: "inference_unavailable",
};
// A turn's failure kinds whose words came from another device, which names
// it: in English those stand, in another language the code's sentence does.
const DEVICE_KINDS = new Set(["link", "link_refused", "unreachable"]);

const gb = (bytes) => (Number(bytes) / GIB).toFixed(1);

// {sentence, form: "no-model" | "no-engine" | "memory" | "engine" | "agent", details}
export function engineSentence(kind, message, modelName = (id) => id) {
  const raw = String(message ?? "").replace(ANSI, "").trim();
  if (raw === "") return { sentence: chatText.engineCouldNotStart, form: "engine", details: null };
  // An agent task's refusal arrives as its code, or as a sentence of its own.
  if (kind === "tool_refused") return { sentence: issueText(raw, agentText), form: "agent", details: null };
  // A picture the model's reader refused arrives as its file's name.
  if (kind === "picture_refused") return { sentence: fill(chatText.pictureRefused, { name: raw }), form: "engine", details: null };
  // A message too long for the model arrives as its tokens and the room
  // the rest of the window leaves it: shortened or sent as a file it fits,
  // where a new chat or a retry fails the same way. ">" before its tokens
  // says the engine refused to count past its window: more than that.
  const tooLong = kind === "message_too_long" && raw.match(/^(>?)(\d+):(\d+)$/);
  if (tooLong) {
    const more = tooLong[1] === ">";
    const message = more ? compactCount(tooLong[2], undefined, "floor") : tokensText(tooLong[2]);
    return { sentence: fill(more ? chatText.messageTooLongMore : chatText.messageTooLong, { message, room: tokensText(tooLong[3]) }), form: "too-long", details: null };
  }
  // A question whose own pictures leave no room arrives as their count.
  if (kind === "pictures_too_large") return { sentence: chatText.picturesTooLarge, form: "engine", details: null };
  // A question whose pictures were read too slowly arrives as their count.
  if (kind === "pictures_too_slow") return { sentence: chatText.picturesTooSlow, form: "engine", details: null };
  // A question that does not fit the model's window, or whose earlier part
  // could not be summarised, arrives in the core's English, which is for the details.
  if (Object.hasOwn(TURN_KINDS, kind)) return { sentence: errorsText.kinds[TURN_KINDS[kind]], form: "engine", details: raw };
  // The reply gave up on its own: the core's words are for the details.
  if (kind === "internal") return { sentence: errorsText.reply.internal, form: "engine", details: raw };
  if (DEVICE_KINDS.has(kind)) {
    if (currentLanguage() === "en") return { sentence: raw, form: "engine", details: null };
    return { sentence: errorsText.reply[kind], form: "engine", details: raw };
  }
  // The engine ended while it answered; the next question waits for its restart.
  if (kind === "engine_ended") return { sentence: chatText.engineEnded, form: "engine", details: raw };
  // The engine's own refusal of a request is for whoever looks at the details.
  if (kind === "http" || kind === "protocol") return { sentence: chatText.engineRefused, form: "engine", details: raw };
  // A connection to the engine that failed or closed: the engine's words are details.
  if (kind === "io") return { sentence: chatText.engineUnreachable, form: "engine", details: raw };
  // A chat server's failure: in English the app's own sentence, which names
  // the server; in another language the code's, with the app's words as details.
  if (Object.hasOwn(errorsText.server, kind)) {
    if (currentLanguage() === "en") return { sentence: raw, form: "engine", details: null };
    return { sentence: errorsText.server[kind], form: "engine", details: raw };
  }
  const bare = raw.toLowerCase().startsWith(NOT_READY) ? raw.slice(NOT_READY.length) : raw;
  if (bare.toLowerCase().startsWith("no model is installed yet")) return { sentence: chatText.noModelInstalled, form: "no-model", details: null };
  if (raw === ENGINE_MISSING) return { sentence: chatText.engineMissing, form: "no-engine", details: null };
  const tight = kind === "memory_tight" && raw.match(/^memory-tight:(\d+):(\d+):(\d+):(.+)$/);
  if (tight) {
    return {
      sentence: fill(chatText.memoryTight, { name: modelName(tight[4]), needed: gb(tight[1]), free: gb(tight[2]), band: gb(tight[3]) }),
      form: "memory",
      details: null,
    };
  }
  if (/gave up after \d+ restarts?/i.test(raw)) return coreWords(raw, raw);
  const start = bare.replace(/^the engine did not start: /i, "");
  // Each cause its own sentence: a port that is taken, a load that ran out
  // of time and an engine that died ask for different remedies.
  if (/^no free local port:/i.test(start)) return { sentence: chatText.portFailed, form: "engine", details: raw };
  if (/^the model did not finish loading within \d+ s:/i.test(start)) return { sentence: chatText.loadTimedOut, form: "engine", details: raw };
  if (/^the engine process exited \(.*?\):/i.test(start)) return { sentence: chatText.engineCrashed, form: "engine", details: raw };
  if (bare !== raw) return coreWords(bare.charAt(0).toUpperCase() + bare.slice(1), raw);
  return coreWords(raw, raw, kind === "memory_tight" ? "memory" : "engine");
}

// The core's own English sentence, shown as said on an English page; on
// another one the model's failure is said in the page's words, the core's
// kept as details.
function coreWords(sentence, raw, form = "engine") {
  if (currentLanguage() === "en") return { sentence, form, details: null };
  return { sentence: errorsText.kinds.inference_unavailable, form, details: raw };
}

// The sentence a reply's error card leads with: a command's failure comes
// already said, an engine's is said here.
export function replyErrorSentence(error) {
  if (error?.kind === "command") return error.message || chatText.engineCouldNotStart;
  return engineSentence(error?.kind, error?.message).sentence;
}
