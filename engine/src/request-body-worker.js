// The thread a large request body is read on (request-body.js): its bytes
// joined, parsed, and its pictures checked and decoded, with the request's
// Stop asked between the steps. Answers { id, value, pictures } with each
// picture's bytes handed back without a copy, { id, error } with the body's
// refusal (a chat's or a template's prompt, or a text route's texts, past
// the window among them), or { id, stopped }.

import { parentPort } from "node:worker_threads";
import { chatPrompt, templatePrompt } from "./chat-request.js";
import { parseBody, readPictures } from "./request-body.js";
import { ChatTemplate } from "./template.js";
import { TEXT_DOORS } from "./tokenizer.js";

// A buffer handed back whole, or the bytes copied into one that is: a small
// picture's bytes share a pool that cannot be handed over.
function own(bytes) {
  if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength) return bytes;
  return new Uint8Array(bytes);
}

parentPort.on("message", ({ id, pieces, stop, pictures, keepText, chat, prompt, text }) => {
  const stopped = () => Atomics.load(stop, 0) !== 0;
  if (stopped()) { parentPort.postMessage({ id, stopped: true }); return; }
  try {
    const raw = pieces.length === 1 ? Buffer.from(pieces[0].buffer, pieces[0].byteOffset, pieces[0].length) : Buffer.concat(pieces);
    pieces.length = 0;
    const value = parseBody(raw);
    if (stopped()) { parentPort.postMessage({ id, stopped: true }); return; }
    const read = pictures ? readPictures(value, { strip: !keepText, stopped }) : [];
    if (read === null || stopped()) { parentPort.postMessage({ id, stopped: true }); return; }
    // A chat's prompt is rendered here as the serving thread will, and
    // refused here when it cannot fit the window: its text then never goes back.
    if (chat) chatPrompt(value, { ...chat, template: ChatTemplate.of(chat.template), ready: pictures ? read : null });
    if (prompt) templatePrompt(value, { ...prompt, template: ChatTemplate.of(prompt.template), ready: pictures ? read : null });
    // A text route's texts, held to its model's window the same way.
    if (text) TEXT_DOORS[text.door](value, text.contextSize, text.tokenBytes);
    if (stopped()) { parentPort.postMessage({ id, stopped: true }); return; }
    if (!pictures) { parentPort.postMessage({ id, value }); return; }
    const list = read.map((p) => (p.bytes ? { bytes: own(p.bytes), decoded: p.decoded } : p));
    parentPort.postMessage({ id, value, pictures: list }, list.filter((p) => p.bytes).map((p) => p.bytes.buffer));
  } catch (e) {
    const error = e?.status ? { status: e.status, message: e.message, type: e.type, picture: e.picture, window: e.window } : { status: 500, message: e?.message ?? String(e), type: "server_error" };
    parentPort.postMessage({ id, error });
  }
});
