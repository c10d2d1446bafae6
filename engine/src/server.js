// The engine's HTTP/1.1 surface: the bearer-key check, readiness, and the
// routes the app calls. One rule: every request is authenticated before its
// path or body is looked at, with a constant-time comparison.

import { createHash, timingSafeEqual } from "node:crypto";
import { createServer } from "node:http";
import { chmod, lstat, stat } from "node:fs/promises";
import path from "node:path";
import { RequestError } from "./template.js";
import { BodyReader, INLINE_BODY_BYTES, parseBody } from "./request-body.js";
import { templatePrompt } from "./chat-request.js";
import { checkTokensFit, contentToTokenize, documentsToRank, inputsToEmbed } from "./tokenizer.js";
import { PIXEL_BUDGET } from "./vision.js";

const BODY_LIMIT = 64 * 1024 * 1024;
// The most picture sizes one count asks about: a question's pictures and
// every earlier one the app may send with it, with room to spare.
const PICTURE_SIZES_ASKED = 64;
// A body that sends nothing for this long is given up on; the app sends head
// and body in one go, so only a stuck or hostile client waits this long.
export const BODY_STALL_MS = 10_000;

// `picture`: the place in the request of the one picture refused, if any.
function errorBody(status, message, type, picture, window) {
  return { error: { code: status, message, type, ...(picture ? { picture } : {}), ...(window ?? {}) } };
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

function sendError(res, e) {
  const status = e instanceof RequestError ? e.status : 500;
  const type = e instanceof RequestError ? e.type : "server_error";
  const message = e?.message ?? String(e);
  const picture = e instanceof RequestError ? e.picture : undefined;
  // A text refused as past the window says which window and its least count.
  const window = e instanceof RequestError ? e.window : undefined;
  if (status >= 500) process.stderr.write(`request failed: ${message}\n`);
  if (res.headersSent) {
    if (!res.writableEnded) {
      res.write(`data: ${JSON.stringify(errorBody(status, message, type, picture, window))}\n\n`);
      res.end();
    }
    return;
  }
  sendJson(res, status, errorBody(status, message, type, picture, window));
}

// An answer sent before the body is read. Its bytes go out at once, but the
// connection only closes once the rest of the body has been read and dropped:
// closing on unread bytes resets the connection, and a client still writing
// would lose the answer with it. A client that never stops is cut off.
function refuseBody(req, res, status, message) {
  const body = JSON.stringify(errorBody(status, message, "invalid_request_error"));
  res.shouldKeepAlive = false;
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Content-Length": Buffer.byteLength(body) });
  res.write(body);
  const cut = setTimeout(() => req.socket.destroy(), BODY_STALL_MS);
  cut.unref();
  const finish = () => { clearTimeout(cut); res.end(); };
  if (req.complete) { finish(); return; }
  req.on("data", () => {});
  req.on("end", finish);
  req.resume();
}

// A body without a declared length is gathered in pieces of this size.
const BODY_PIECE = 1024 * 1024;

// Resolves to the whole body as pieces in order, or to null once an answer
// has been sent or the client is gone. Each arriving chunk is copied into
// place as it comes (a declared length is one piece), so nothing joins the
// body on this thread once it has arrived.
function readBody(req, res) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers["content-length"]);
    if (Number.isFinite(declared) && declared > BODY_LIMIT) {
      refuseBody(req, res, 413, "request body too large");
      resolve(null);
      return;
    }
    const pieces = [];
    let piece = Number.isSafeInteger(declared) && declared > 0 ? new Uint8Array(declared) : null;
    let used = 0;
    let size = 0;
    let timer = null;
    const drop = () => { clearTimeout(timer); req.off("data", onData); pieces.length = 0; piece = null; };
    // Nothing is arriving, so the connection can close with the answer.
    const stalled = () => {
      drop();
      res.shouldKeepAlive = false;
      sendJson(res, 408, errorBody(408, "the request body stopped arriving", "invalid_request_error"));
      resolve(null);
    };
    const arm = () => { clearTimeout(timer); timer = setTimeout(stalled, BODY_STALL_MS); };
    arm();
    const onData = (b) => {
      size += b.length;
      if (size > BODY_LIMIT) {
        drop();
        refuseBody(req, res, 413, "request body too large");
        resolve(null);
        return;
      }
      for (let at = 0; at < b.length;) {
        if (!piece || used === piece.length) {
          if (piece) pieces.push(piece);
          piece = new Uint8Array(BODY_PIECE);
          used = 0;
        }
        const n = Math.min(b.length - at, piece.length - used);
        piece.set(n === b.length ? b : b.subarray(at, at + n), used);
        used += n;
        at += n;
      }
      arm();
    };
    req.on("data", onData);
    req.on("end", () => {
      clearTimeout(timer);
      if (piece && used > 0) pieces.push(used === piece.length ? piece : piece.subarray(0, used));
      resolve(pieces);
    });
    req.on("error", (e) => { drop(); reject(e); });
    // A client gone before its body ended is answered by no one.
    req.on("close", () => { if (!req.complete) { drop(); resolve(null); } });
  });
}

// The parsed body, which every route needs as an object, or null when the
// body was refused and answered or its client is gone. A body of `null` or
// `[]` is refused here, so it can never be mistaken for one already
// answered. A large body is read on its own thread, and the client's Stop
// reaches it there. With `pictures`, the image parts' bytes come with it
// ({ value, pictures }, pictures null when read here).
async function jsonBody(req, res, bodies, { pictures = false, keepText = false, chat = null, prompt = null, text = null } = {}) {
  const pieces = await readBody(req, res);
  if (pieces === null) return null;
  const size = pieces.reduce((n, p) => n + p.length, 0);
  if (size <= INLINE_BODY_BYTES) {
    const value = parseBody(pieces.length === 1 ? Buffer.from(pieces[0].buffer, pieces[0].byteOffset, pieces[0].length) : Buffer.concat(pieces));
    return pictures ? { value, pictures: null } : value;
  }
  const t0 = performance.now();
  const job = bodies.read(pieces, { pictures, keepText, chat, prompt, text });
  const gone = () => {
    job.stop();
    process.stderr.write(`request body: its reading ended after ${Math.round(performance.now() - t0)} ms: the request was stopped\n`);
  };
  if (res.destroyed) gone();
  else res.once("close", gone);
  try {
    const read = await job.done;
    if (read === null) return null;
    return pictures ? read : read.value;
  } finally {
    res.off("close", gone);
  }
}

function keyDigest(text) {
  return createHash("sha256").update(text, "utf8").digest();
}

// A slot file name stays a plain name inside the slot folder.
export function slotFilePath(folder, name) {
  if (typeof name !== "string" || name.length === 0) throw new RequestError(400, '"filename" must be a non-empty string');
  if (name.includes("/") || name.includes("\\") || name.includes("..") || /[\x00-\x1f\x7f]/.test(name) || Buffer.byteLength(name) > 255) {
    throw new RequestError(400, "Invalid filename");
  }
  const full = path.join(folder, name);
  if (path.dirname(full) !== path.resolve(folder)) throw new RequestError(400, "Invalid filename");
  return full;
}

export class EngineServer {
  constructor({ apiKey, engine }) {
    this.key = keyDigest(apiKey);
    this.engine = engine; // null until the model is loaded
    this.bodies = new BodyReader();
    // No Nagle delay: a streamed token event is small and must not wait for an ACK.
    this.http = createServer({ noDelay: true }, (req, res) => { this.#handle(req, res).catch((e) => sendError(res, e)); });
    this.http.requestTimeout = 0;
    this.http.keepAliveTimeout = 5000;
  }

  #authorised(req) {
    const header = req.headers.authorization ?? "";
    const m = /^Bearer (.*)$/.exec(header);
    // Digests make both sides the same length, so the compare time says nothing.
    return timingSafeEqual(keyDigest(m ? m[1] : "\u0000no key"), this.key) && m !== null;
  }

  async #handle(req, res) {
    if (!this.#authorised(req)) {
      req.resume();
      return sendJson(res, 401, errorBody(401, "Invalid API Key", "authentication_error"));
    }
    const url = new URL(req.url ?? "/", "http://localhost");
    const route = `${req.method} ${url.pathname}`;
    if (route === "GET /health") {
      req.resume();
      // What the engine loaded beside the model: the app takes its word for
      // whether pictures can be read, and why not.
      return this.engine
        ? sendJson(res, 200, this.engine.projector ? { status: "ok", projector: this.engine.projector } : { status: "ok" })
        : sendJson(res, 503, errorBody(503, "Loading model", "unavailable_error"));
    }
    const routes = {
      "POST /tokenize": () => this.#tokenize(req, res),
      "POST /apply-template": () => this.#applyTemplate(req, res),
      "POST /picture-positions": () => this.#picturePositions(req, res),
      "POST /v1/embeddings": () => this.#embeddings(req, res),
      "POST /v1/rerank": () => this.#rerank(req, res),
      "POST /v1/chat/completions": () => this.#chat(req, res),
    };
    const slotMatch = /^\/slots\/(\d+)$/.exec(url.pathname);
    const handler = routes[route] ?? (req.method === "POST" && slotMatch ? () => this.#slot(req, res, Number(slotMatch[1]), url.searchParams.get("action")) : null);
    if (!handler) {
      req.resume();
      return sendJson(res, 404, errorBody(404, "File Not Found", "not_found_error"));
    }
    if (!this.engine) {
      req.resume();
      return sendJson(res, 503, errorBody(503, "Loading model", "unavailable_error"));
    }
    return handler();
  }

  async #tokenize(req, res) {
    const { contextSize, tokenBytes } = this.engine;
    const body = await jsonBody(req, res, this.bodies, { text: { door: "tokenize", contextSize, tokenBytes } });
    if (body === null) return;
    const content = contentToTokenize(body, contextSize, tokenBytes);
    sendJson(res, 200, { tokens: await this.engine.tokenizer.tokenize(content, true) });
  }

  async #applyTemplate(req, res) {
    const vision = this.engine.vision;
    const { contextSize, tokenBytes } = this.engine;
    const options = { marker: vision?.marker, refusal: this.engine.noPictures, contextSize, tokenBytes };
    const read = await jsonBody(req, res, this.bodies, { pictures: Boolean(vision), prompt: { ...options, template: this.engine.template.parts } });
    if (read === null) return;
    const body = vision ? read.value : read;
    const prompt = templatePrompt(body, { ...options, template: this.engine.template, ready: vision ? read.pictures : null });
    // The engine's own marker stays inside: the prompt shows the library's usual one.
    sendJson(res, 200, { prompt: vision ? prompt.replaceAll(vision.marker, "<__media__>") : prompt });
  }

  // The window positions pictures of the given sizes take with the loaded
  // projector, counted as a request's pictures are counted.
  async #picturePositions(req, res) {
    const body = await jsonBody(req, res, this.bodies);
    if (body === null) return;
    const vision = this.engine.vision;
    if (!vision) throw new RequestError(501, "This server reads no pictures: no projector is loaded", "not_supported_error");
    const sizes = body.sizes;
    if (!Array.isArray(sizes) || sizes.length > PICTURE_SIZES_ASKED) {
      throw new RequestError(400, `"sizes" must be an array of at most ${PICTURE_SIZES_ASKED} [width, height] pairs`);
    }
    for (const [i, size] of sizes.entries()) {
      const ok = Array.isArray(size) && size.length === 2 && size.every((n) => Number.isSafeInteger(n) && n > 0) &&
        size[0] * size[1] <= PIXEL_BUDGET;
      if (!ok) throw new RequestError(400, `size ${i} must be [width, height], whole numbers above 0 of at most ${PIXEL_BUDGET} pixels`);
    }
    sendJson(res, 200, { positions: await vision.positionsOf(sizes) });
  }

  async #embeddings(req, res) {
    const { contextSize, tokenBytes } = this.engine;
    const body = await jsonBody(req, res, this.bodies, { text: this.engine.embedding ? { door: "embed", contextSize, tokenBytes } : null });
    if (body === null) return;
    if (!this.engine.embedding) throw new RequestError(501, "This server does not support embeddings. Start it with `--embeddings`", "not_supported_error");
    const inputs = inputsToEmbed(body, contextSize, tokenBytes);
    const counts = inputs.map((text) => this.engine.embedding.calculateInputLength(text));
    checkTokensFit(counts, contextSize, "input");
    const data = [];
    for (const [index, text] of inputs.entries()) {
      this.engine.script?.endOn(text);
      const e = await this.engine.embedding.getEmbeddingFor(text);
      data.push({ embedding: Array.from(e.vector), index, object: "embedding" });
    }
    const tokens = counts.reduce((a, b) => a + b, 0);
    sendJson(res, 200, {
      model: typeof body.model === "string" ? body.model : this.engine.modelName,
      object: "list",
      usage: { prompt_tokens: tokens, total_tokens: tokens },
      data,
    });
  }

  async #rerank(req, res) {
    const { contextSize, tokenBytes } = this.engine;
    const body = await jsonBody(req, res, this.bodies, { text: this.engine.ranking ? { door: "rank", contextSize, tokenBytes } : null });
    if (body === null) return;
    this.engine.script?.keepRanked(body);
    if (!this.engine.ranking) throw new RequestError(501, "This server does not support reranking. Start it with `--reranking`", "not_supported_error");
    const { query, documents, topN } = documentsToRank(body, contextSize, tokenBytes);
    const counts = documents.map((d) => this.engine.ranking.calculateInputLength(query, d));
    checkTokensFit(counts, contextSize, "document");
    for (const text of [query, ...documents]) this.engine.script?.endOn(text);
    const scores = await this.engine.ranking.rankAll(query, documents);
    const results = scores.map((relevance_score, index) => ({ index, relevance_score }))
      .sort((a, b) => b.relevance_score - a.relevance_score)
      .slice(0, topN);
    const tokens = counts.reduce((a, b) => a + b, 0);
    sendJson(res, 200, {
      model: typeof body.model === "string" ? body.model : this.engine.modelName,
      object: "list",
      usage: { prompt_tokens: tokens, total_tokens: tokens },
      results,
    });
  }

  async #chat(req, res) {
    const chat = this.engine.chat;
    // A test build's script keeps each body as it came, its pictures' text and all.
    const pictures = Boolean(chat?.vision);
    const prompt = chat ? { ...chat.promptOptions, template: chat.template.parts } : null;
    const read = await jsonBody(req, res, this.bodies, { pictures, keepText: Boolean(chat?.script), chat: prompt });
    if (read === null) return;
    if (!chat) throw new RequestError(501, "This server does not support chat completions in this mode. Start it without `--embeddings` or `--reranking`", "not_supported_error");
    let closed = false;
    res.on("close", () => { closed = true; });
    await chat.stream(pictures ? read.value : read, res, () => closed || res.destroyed, pictures ? read.pictures : null);
    if (!res.writableEnded) res.end();
  }

  async #slot(req, res, id, action) {
    const body = await jsonBody(req, res, this.bodies);
    if (body === null) return;
    const folder = this.engine.slotSavePath;
    if (!this.engine.pool) throw new RequestError(501, "This server does not support slots in this mode", "not_supported_error");
    if (!folder) throw new RequestError(501, "This server does not support slots action. Start it with `--slot-save-path`", "not_supported_error");
    if (id >= this.engine.pool.size) throw new RequestError(400, "Invalid slot ID");
    if (action !== "save" && action !== "restore") throw new RequestError(400, "Invalid action");
    const file = slotFilePath(folder, body.filename);
    // Only plain files are written or read: a link planted in the folder could point anywhere.
    const existing = await lstat(file).catch(() => null);
    if (existing && !existing.isFile()) throw new RequestError(400, "Invalid filename");
    const slot = await this.engine.pool.acquireId(id);
    try {
      const t0 = performance.now();
      if (action === "save") {
        const n = slot.seq.contextTokens.length;
        const { fileSize } = await slot.seq.saveStateToFile(file);
        // The file holds the chat's text as tokens: its owner's only.
        await chmod(file, 0o600);
        return sendJson(res, 200, { id_slot: id, filename: body.filename, n_saved: n, n_written: fileSize, timings: { save_ms: performance.now() - t0 } });
      }
      if (!existing) throw new RequestError(400, "Unable to restore slot: no such slot file");
      // A restore replaces the slot; emptying it first keeps a failed load
      // from leaving cache cells the sequence no longer knows about.
      await slot.seq.clearHistory();
      this.engine.vision?.forget(slot.seq);
      try {
        await slot.seq.loadStateFromFile(file, { acceptRisk: true });
      } catch (e) {
        throw new RequestError(400, `Unable to restore slot: ${e.message}`);
      }
      const { size } = await stat(file);
      return sendJson(res, 200, { id_slot: id, filename: body.filename, n_restored: slot.seq.contextTokens.length, n_read: size, timings: { restore_ms: performance.now() - t0 } });
    } finally {
      this.engine.pool.release(slot);
    }
  }
}
