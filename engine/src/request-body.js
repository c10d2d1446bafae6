// A request body turned into the object a route reads, and its pictures'
// bytes checked and decoded from their base64. A large body is parsed on a
// thread of its own (request-body-worker.js): its JSON, its text's decode
// and its pictures' base64 take hundreds of milliseconds a 64 MB body, which
// on the thread that serves requests no Stop and no other chat reached. One
// rule: the same functions read a body on either thread, so its refusals are
// the same words.

import { Worker } from "node:worker_threads";
import { isPicturePart, RequestError } from "./template.js";
import { pictureOf } from "./vision.js";

// Bodies up to this are read where they arrive: a few milliseconds at most,
// less than a round trip to the thread.
export const INLINE_BODY_BYTES = 1024 * 1024;

// The route's object from the body's bytes; throws the body's refusal.
export function parseBody(raw) {
  if (raw.length === 0) return {};
  let value;
  try {
    value = JSON.parse(raw.toString("utf8"));
  } catch (e) {
    throw new RequestError(400, `the request body is not JSON: ${e.message}`);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new RequestError(400, "the request body must be a JSON object");
  return value;
}

// Each image part of the messages, in the order the template reads them,
// checked and decoded by pictureOf: { bytes, decoded }, or { error } for the
// first refused, after which none is read (the template stops there too).
// With `strip`, each part read has its data URL replaced by its place in the
// list, so the text of its base64 never crosses back to the serving thread.
// `stopped()` is asked between pictures.
export function readPictures(value, { strip = false, stopped = () => false } = {}) {
  const out = [];
  let decoded = 0;
  if (!Array.isArray(value.messages)) return out;
  for (const m of value.messages) {
    if (!m || typeof m !== "object" || !Array.isArray(m.content)) continue;
    for (const [i, part] of m.content.entries()) {
      if (!isPicturePart(part)) continue;
      if (stopped()) return null;
      try {
        const picture = pictureOf(part, out.length + 1, decoded);
        decoded = picture.decoded;
        out.push(picture);
        if (strip) m.content[i] = { type: part.type, picture: out.length };
      } catch (e) {
        if (!(e instanceof RequestError)) throw e;
        out.push({ error: { status: e.status, message: e.message, type: e.type, picture: e.picture } });
        return out;
      }
    }
  }
  return out;
}

// The n-th picture the thread read (from 1), as pictureOf gives it; throws
// the refusal it recorded. Undefined for a picture it did not read.
export function readPicture(ready, n) {
  const p = ready?.[n - 1];
  if (p?.error) throw refusal(p.error);
  return p;
}

// A refusal made on the body's thread, as the serving thread's own.
function refusal({ status, message, type, picture, window }) {
  const e = new RequestError(status, message, type);
  if (picture !== undefined) e.picture = picture;
  if (window !== undefined) e.window = window;
  return e;
}

// The thread large bodies are read on, started for the first and ended once
// none is waiting: what it held for a body (the text, the parsed object) is
// then given back at once rather than at its next collection.
export class BodyReader {
  #worker = null;
  #jobs = new Map();
  #next = 0;

  // pieces: [Uint8Array...], the body in order, whose buffers are handed
  // over (the caller no longer reads them). `pictures`: whether its image
  // parts are read; `keepText`: whether they keep their data URLs; `chat`:
  // a chat's prompt options (chatPrompt's, the template as its parts), so
  // the prompt is held to the window there; `prompt`: a template request's
  // (templatePrompt's) the same way; `text`: { door, contextSize,
  // tokenBytes }, the texts of a text route (a door of TEXT_DOORS) held to
  // the window the same way.
  // Returns { done, stop }: done resolves to { value, pictures } or rejects
  // with the body's refusal; stop() ends the work at its next step, and done
  // then resolves to null.
  read(pieces, { pictures = false, keepText = false, chat = null, prompt = null, text = null } = {}) {
    const id = this.#next++;
    const stopFlag = new Int32Array(new SharedArrayBuffer(4));
    let settle;
    const done = new Promise((resolve, reject) => { settle = { resolve, reject }; });
    this.#jobs.set(id, settle);
    const worker = this.#thread();
    const transfer = [...new Set(pieces.map((p) => p.buffer))];
    worker.postMessage({ id, pieces, stop: stopFlag, pictures, keepText, chat, prompt, text }, transfer);
    const stop = () => {
      Atomics.store(stopFlag, 0, 1);
      this.#settled(id)?.resolve(null);
    };
    return { done, stop };
  }

  #settled(id) {
    const job = this.#jobs.get(id);
    this.#jobs.delete(id);
    if (this.#jobs.size === 0 && this.#worker) {
      this.#worker.terminate();
      this.#worker = null;
    }
    return job;
  }

  #thread() {
    if (this.#worker) return this.#worker;
    const worker = new Worker(new URL("./request-body-worker.js", import.meta.url));
    this.#worker = worker;
    worker.on("message", (m) => {
      if (worker !== this.#worker) return;
      const job = this.#settled(m.id);
      if (!job) return;
      if (m.error) { job.reject(refusal(m.error)); return; }
      if (m.stopped) { job.resolve(null); return; }
      const ready = m.pictures?.map((p) => (p.bytes ? { bytes: Buffer.from(p.bytes.buffer, p.bytes.byteOffset, p.bytes.length), decoded: p.decoded } : p));
      job.resolve({ value: m.value, pictures: ready ?? null });
    });
    const fail = (why) => {
      if (worker !== this.#worker) return;
      this.#worker = null;
      const e = new RequestError(500, `the request body could not be read: ${why}`, "server_error");
      for (const job of this.#jobs.values()) job.reject(e);
      this.#jobs.clear();
    };
    worker.on("error", (e) => fail(e?.message ?? String(e)));
    worker.on("exit", (code) => fail(`its thread ended (${code})`));
    return worker;
  }
}
