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
  // Written so that a window not known refuses every text, never passes it.
  if (!(bytes <= contextSize * tokenBytes)) {
    const e = new RequestError(400, `${what} exceeds the available context size, try increasing it (${bytes} bytes of text, more than ${contextSize} tokens can hold)`, "exceed_context_size_error");
    // Its window, and the fewest tokens its bytes can be, none standing for more than tokenBytes.
    e.window = { n_ctx: contextSize, least_tokens: Math.ceil(bytes / tokenBytes) };
    throw e;
  }
}

// Each text of a list held to the window, and the list as a whole: the
// texts are counted one after another on the serving thread, so a list of
// many texts that each fit would hold it as long as one text that does not.
function listFits(texts, contextSize, tokenBytes, name, extra = 0) {
  let total = 0;
  for (const [i, text] of texts.entries()) {
    const bytes = extra + Buffer.byteLength(text);
    checkTextFits(bytes, contextSize, tokenBytes, `${name} ${i}`);
    total += bytes;
  }
  if (texts.length > 1) checkTextFits(total, contextSize, tokenBytes, `the list of ${name}s`);
}

// The same rule on the model's own counts: `counts`, each text's tokens.
export function checkTokensFit(counts, contextSize, name) {
  let total = 0;
  for (const [i, n] of counts.entries()) {
    if (n >= contextSize) throw new RequestError(400, `${name} ${i} is too large to process: ${n} tokens, the context holds ${contextSize}`);
    total += n;
  }
  if (counts.length > 1 && total >= contextSize) {
    throw new RequestError(400, `the list of ${name}s is too large to process: ${total} tokens, the context holds ${contextSize}`);
  }
}

// The text a tokenise request asks for, refused when it could not fit the
// window; the thread a large body is read on asks it too (request-body.js).
export function contentToTokenize(body, contextSize, tokenBytes) {
  if (typeof body.content !== "string") throw new RequestError(400, '"content" must be a string');
  checkTextFits(Buffer.byteLength(body.content), contextSize, tokenBytes, '"content"');
  return body.content;
}

// The texts an embedding request asks for, held to the window as above.
export function inputsToEmbed(body, contextSize, tokenBytes) {
  const inputs = typeof body.input === "string" ? [body.input] : body.input;
  if (!Array.isArray(inputs) || inputs.length === 0 || !inputs.every((s) => typeof s === "string")) {
    throw new RequestError(400, '"input" must be a string or a non-empty array of strings');
  }
  listFits(inputs, contextSize, tokenBytes, "input");
  return inputs;
}

// The query and documents a rerank request asks for: each document is read
// with the query, so each pair is held to the window, and the pairs together.
export function documentsToRank(body, contextSize, tokenBytes) {
  if (typeof body.query !== "string") throw new RequestError(400, '"query" must be a string');
  const documents = body.documents ?? body.texts;
  if (!Array.isArray(documents) || !documents.every((s) => typeof s === "string")) throw new RequestError(400, '"documents" must be an array of strings');
  const topN = body.top_n ?? documents.length;
  if (!Number.isInteger(topN) || topN < 0) throw new RequestError(400, '"top_n" must be a whole number');
  // The query is read even when no document comes with it.
  const query = Buffer.byteLength(body.query);
  checkTextFits(query, contextSize, tokenBytes, '"query"');
  listFits(documents, contextSize, tokenBytes, "document", query);
  return { query: body.query, documents, topN };
}

// The door of each text route, by name: the thread a large body is read on
// runs the same one the serving thread does.
export const TEXT_DOORS = { tokenize: contentToTokenize, embed: inputsToEmbed, rank: documentsToRank };
