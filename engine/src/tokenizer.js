// Tokenising off the event loop, and the byte bound that refuses a text before
// it is tokenised at all. One rule: the tokens are the model's own, from the
// same library with the same flags; only the thread differs.

import { Worker } from "node:worker_threads";
import { RequestError } from "./template.js";

// Text this short tokenises in a few milliseconds at worst, less than the
// round trip to the thread costs a short prompt.
const INLINE_BYTES = 8 * 1024;

export class Tokenizer {
  #model;
  #worker;
  #pending = new Map();
  #next = 0;
  #failed = null;

  // modelPath: the model file, whose vocabulary the thread loads.
  constructor(modelPath) {
    this.#worker = new Worker(new URL("./tokenizer-worker.js", import.meta.url), { workerData: { modelPath } });
    this.ready = new Promise((resolve, reject) => {
      this.#worker.on("message", (m) => {
        // Loaded and idle, the tokeniser no longer keeps the process alive.
        if (m.ready) { this.#worker.unref(); resolve(); return; }
        const p = this.#pending.get(m.id);
        if (!p) return;
        this.#pending.delete(m.id);
        if (this.#pending.size === 0) this.#worker.unref();
        if (m.error !== undefined) p.reject(new Error(`tokenising failed: ${m.error}`));
        else p.resolve(Array.from(m.tokens));
      });
      const fail = (e) => {
        this.#failed = e;
        reject(e);
        for (const p of this.#pending.values()) p.reject(e);
        this.#pending.clear();
      };
      this.#worker.on("error", fail);
      this.#worker.on("exit", (code) => fail(new Error(`the tokeniser thread ended (${code})`)));
    });
    this.ready.catch(() => {});
  }

  // True while a text is being tokenised: the thread cannot be stopped then,
  // only the process ended.
  get busy() { return this.#pending.size > 0; }

  // Short texts are tokenised on this thread by the loaded model.
  useInline(model) { this.#model = model; }

  // Resolves to the tokens of text, special-token text parsed when special is true.
  tokenize(text, special) {
    if (this.#model && text.length <= INLINE_BYTES && Buffer.byteLength(text) <= INLINE_BYTES) {
      return Promise.resolve(this.#model.tokenize(text, special));
    }
    if (this.#failed) return Promise.reject(this.#failed);
    return new Promise((resolve, reject) => {
      const id = this.#next++;
      this.#pending.set(id, { resolve, reject });
      this.#worker.ref();
      this.#worker.postMessage({ id, text, special });
    });
  }
}

// The most bytes of text one token can stand for: the longest entry of the
// vocabulary, as its stored text is never shorter than the bytes it decodes to.
export function longestTokenBytes(model) {
  const tokens = model.fileInfo.metadata?.tokenizer?.ggml?.tokens;
  let most = 0;
  if (Array.isArray(tokens)) for (const t of tokens) if (typeof t === "string") most = Math.max(most, Buffer.byteLength(t));
  // A vocabulary the file does not list leaves a bound no real token reaches.
  return most > 0 ? most : 1024;
}

// Refuses text that could not fit in contextSize tokens, before tokenising it.
export function checkTextFits(bytes, contextSize, tokenBytes, what = "the request") {
  if (bytes > contextSize * tokenBytes) {
    const e = new RequestError(400, `${what} exceeds the available context size, try increasing it (${bytes} bytes of text, more than ${contextSize} tokens can hold)`, "exceed_context_size_error");
    // Its window, and the fewest tokens its bytes can be, none standing for more than tokenBytes.
    e.window = { n_ctx: contextSize, least_tokens: Math.ceil(bytes / tokenBytes) };
    throw e;
  }
}

// The text a tokenise request asks for, refused when it could not fit the
// window; the thread a large body is read on asks it too (request-body.js).
export function contentToTokenize(body, contextSize, tokenBytes) {
  if (typeof body.content !== "string") throw new RequestError(400, '"content" must be a string');
  checkTextFits(Buffer.byteLength(body.content), contextSize, tokenBytes, '"content"');
  return body.content;
}
