// The thread a large request body is read on (request-body.js): its bytes
// joined, parsed, and its pictures checked and decoded, with the request's
// Stop asked between the steps. Answers { id, value, pictures } with each
// picture's bytes handed back without a copy, { id, error } with the body's
// refusal, or { id, stopped }.

import { parentPort } from "node:worker_threads";
import { parseBody, readPictures } from "./request-body.js";

// A buffer handed back whole, or the bytes copied into one that is: a small
// picture's bytes share a pool that cannot be handed over.
function own(bytes) {
  if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength) return bytes;
  return new Uint8Array(bytes);
}

parentPort.on("message", ({ id, pieces, stop, pictures, keepText }) => {
  const stopped = () => Atomics.load(stop, 0) !== 0;
  if (stopped()) { parentPort.postMessage({ id, stopped: true }); return; }
  try {
    const raw = pieces.length === 1 ? Buffer.from(pieces[0].buffer, pieces[0].byteOffset, pieces[0].length) : Buffer.concat(pieces);
    pieces.length = 0;
    const value = parseBody(raw);
    if (stopped()) { parentPort.postMessage({ id, stopped: true }); return; }
    if (!pictures) { parentPort.postMessage({ id, value }); return; }
    const read = readPictures(value, { strip: !keepText, stopped });
    if (read === null || stopped()) { parentPort.postMessage({ id, stopped: true }); return; }
    const list = read.map((p) => (p.bytes ? { bytes: own(p.bytes), decoded: p.decoded } : p));
    parentPort.postMessage({ id, value, pictures: list }, list.filter((p) => p.bytes).map((p) => p.bytes.buffer));
  } catch (e) {
    const error = e?.status ? { status: e.status, message: e.message, type: e.type } : { status: 500, message: e?.message ?? String(e), type: "server_error" };
    parentPort.postMessage({ id, error });
  }
});
