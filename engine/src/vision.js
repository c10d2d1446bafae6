// Pictures in chat requests: the data URLs of image parts checked and decoded
// to bytes, and, with a projector loaded, the prompt split into text and
// picture chunks that are evaluated into a slot's sequence in order. One rule:
// a picture's header is read before any pixel is decoded, and one that claims
// more than PIXEL_BUDGET pixels, or a request whose pictures pass
// REQUEST_PICTURES or REQUEST_DECODED_BYTES, is refused.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { Worker } from "node:worker_threads";
import { withLock } from "lifecycle-utils";
import { headerProblem, pinnedFd, shownName } from "./load-guard.js";
import { RequestError } from "./template.js";

// The app's own bound for a picture it reads (50 megapixels: today's phone
// photos, about 200 MB once decoded).
export const PIXEL_BUDGET = 50_000_000;

// One request's bounds. Every picture of a request is decoded (three bytes a
// pixel) before the first is encoded, so all of them are held at once; the
// app sends at most four, each within PIXEL_BUDGET.
export const REQUEST_PICTURES = 8;
export const REQUEST_DECODED_BYTES = 4 * PIXEL_BUDGET * 3;
// The most the pictures of the requests being served may add to the
// engine's memory: their decoded bytes and as much again for the projector's
// slices and work. The trial holds a projector to it, and the engine is
// ended at it rather than grow past it.
export const REQUEST_MEMORY_BYTES = 2 * REQUEST_DECODED_BYTES;
// The error type of a request refused for what its pictures would take of
// that bound: the app tells it from other refusals by this, never by the
// message's words.
export const PICTURES_MEMORY = "pictures_memory_error";
// A picture's pixels while its request runs, three bytes a pixel: the
// library's picture, for each picture of the request; and one picture's more
// at a time, as its decode is made into the library's picture and as the
// library copies it to prepare it.
export const PICTURE_COPY_BYTES = 3 * PIXEL_BUDGET;
// The error type of a request whose pictures were not read by the deadline.
export const PICTURES_LATE = "pictures_timeout_error";
// Picture sizes whose positions are kept counted.
const POSITIONS_KEPT = 4096;
// Steps of a JPEG's walk to its frame (segments, fill bytes, bare markers)
// past which it is refused: an encoder writes some tens, and millions of
// empty ones fit in a request, each walked on the main thread, where no Stop
// reaches and every other chat waits.
export const JPEG_STEPS_BEFORE_FRAME = 4096;

// How long the pictures of one request may take to decode. A picture the
// header walk lets through decodes in well under a second; this bounds what
// no walk foresees.
export const DECODE_LIMIT_MS = 15_000;

const ADDON = new URL("../vision/tolvar-vision.node", import.meta.url);
const TRIAL = new URL("./projector-trial.js", import.meta.url);

// How long the trial may take to load a projector and read its pictures.
export const TRIAL_LIMIT_MS = 120_000;

// The projector tried in a process of its own (projector-trial.js): null when
// it loaded and read its pictures there, else why not, as a sentence part.
// `contextTokens`: a slot's context, which one picture must fit (0: unknown).
export function tryProjector(model, file, threads, { limitMs = TRIAL_LIMIT_MS, contextTokens = 0, memoryBytes = REQUEST_MEMORY_BYTES } = {}) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    // No debugger is started on a failed check: only the check's line is read.
    const env = { ...process.env, GGML_NO_BACKTRACE: "1" };
    // A file opened and checked here is handed to the child as that descriptor, never by its name again.
    const stdio = ["ignore", "pipe", "pipe"];
    const named = [model, file].map((f) => {
      const fd = pinnedFd(f);
      if (fd === null) return f;
      stdio.push(fd);
      return `/proc/self/fd/${stdio.length - 1}`;
    });
    const args = [TRIAL.pathname, ...named, String(threads), String(PIXEL_BUDGET), String(memoryBytes), String(contextTokens)];
    const child = spawn(process.execPath, args, { env, stdio });
    let out = "", err = "", late = false;
    child.stdout.on("data", (b) => { out += b; });
    child.stderr.on("data", (b) => { err += b; if (err.length > 65536) err = err.slice(-32768); });
    const timer = setTimeout(() => { late = true; child.kill("SIGKILL"); }, limitMs);
    child.on("error", (e) => { clearTimeout(timer); resolve(`the projector could not be tried (${e.message})`); });
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      process.stderr.write(`vision: projector tried in ${Math.round(performance.now() - t0)} ms\n`);
      if (code === 0) {
        try {
          const { why } = JSON.parse(out);
          resolve(why === "" ? null : why);
          return;
        } catch { /* said below */ }
      }
      if (late) { resolve(`the projector did not read its pictures within ${Math.round(limitMs / 1000)} s`); return; }
      // The library's own words for the check that stopped it, without its source path.
      const check = /GGML_ASSERT\((.*)\) failed/.exec(err)?.[1];
      const how = signal ? `ended the picture reader (${signal})` : `ended the picture reader (exit status ${code})`;
      resolve(`the projector ${how} when tried on its pictures${check ? `: a check of the library failed: ${check}` : ""}`);
    });
  });
}

// Width and height from the header of a PNG, JPEG, GIF or BMP picture (what
// the decoder reads), or null when the bytes are none of these; a header
// whose record cannot hold its fields gives its format and damaged: true.
export function pictureSize(b) {
  const h = pictureHeader(b);
  if (h?.damaged) return { format: h.format, damaged: true };
  if (h?.crowded) return { format: h.format, crowded: true };
  return h && { format: h.format, width: h.width, height: h.height };
}

// The header's fields the decoder sizes its buffers by: a JPEG's frame
// (progressive or not, each component's sampling factors), a PNG's depth,
// colour type, interlacing and whether a transparency chunk comes before
// its data.
// A record shorter or longer than its fields (an IHDR chunk not of 13 bytes,
// a frame not of 8 bytes and 3 a component) is one the decoder refuses, and
// the fields read there are the next record's bytes, no claim of the
// picture's: such a header is said as damaged.
function pictureHeader(b) {
  if (b.length >= 24 && b.readUInt32BE(0) === 0x89504e47 && b.toString("latin1", 12, 16) === "IHDR" && b.readUInt32BE(8) !== 13) {
    return { format: "PNG", damaged: true };
  }
  if (b.length >= 29 && b.readUInt32BE(0) === 0x89504e47 && b.toString("latin1", 12, 16) === "IHDR") {
    return { format: "PNG", width: b.readUInt32BE(16), height: b.readUInt32BE(20), depth: b[24], colour: b[25], interlaced: b[28] !== 0, transparency: pngTransparency(b) };
  }
  if (b.length >= 24 && b.readUInt32BE(0) === 0x89504e47 && b.toString("latin1", 12, 16) === "IHDR") {
    return { format: "PNG", width: b.readUInt32BE(16), height: b.readUInt32BE(20), depth: 16, colour: 6, interlaced: true, transparency: true };
  }
  if (b.length >= 10 && (b.toString("latin1", 0, 6) === "GIF87a" || b.toString("latin1", 0, 6) === "GIF89a")) {
    return { format: "GIF", width: b.readUInt16LE(6), height: b.readUInt16LE(8) };
  }
  // An OS/2 header of 12 bytes holds its size in two 16-bit fields.
  if (b.length >= 22 && b[0] === 0x42 && b[1] === 0x4d && b.readUInt32LE(14) === 12) {
    return { format: "BMP", width: b.readUInt16LE(18), height: b.readUInt16LE(20) };
  }
  if (b.length >= 26 && b[0] === 0x42 && b[1] === 0x4d) {
    return { format: "BMP", width: Math.abs(b.readInt32LE(18)), height: Math.abs(b.readInt32LE(22)) };
  }
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
    // The first start-of-frame marker carries the size; SOF markers are C0-CF
    // except C4 (tables), C8 (reserved) and CC (arithmetic conditioning).
    let i = 2;
    for (let steps = 1; i + 9 < b.length; steps++) {
      if (steps > JPEG_STEPS_BEFORE_FRAME) return { format: "JPEG", crowded: true };
      if (b[i] !== 0xff) return null;
      const m = b[i + 1];
      if (m === 0xff) { i++; continue; }
      if (m === 0xd8 || m === 0x01 || (m >= 0xd0 && m <= 0xd7)) { i += 2; continue; }
      if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) {
        const count = b[i + 9];
        if (b.readUInt16BE(i + 2) !== 8 + 3 * count) return { format: "JPEG", damaged: true };
        const sampling = [];
        for (let k = 0; k < count && i + 12 + 3 * k <= b.length; k++) {
          const hv = b[i + 11 + 3 * k];
          sampling.push([Math.max(1, hv >> 4), Math.max(1, hv & 15)]);
        }
        // Components the header cut short are counted as four full planes.
        const full = sampling.length === count && count > 0;
        return {
          format: "JPEG", width: b.readUInt16BE(i + 7), height: b.readUInt16BE(i + 5),
          progressive: m === 0xc2 || m === 0xc6 || m === 0xca || m === 0xce,
          sampling: full ? sampling : [[1, 1], [1, 1], [1, 1], [1, 1]],
        };
      }
      i += 2 + b.readUInt16BE(i + 2);
    }
  }
  return null;
}

// Whether a PNG's transparency chunk comes before its first data chunk (it
// makes the decoder keep a fourth channel); a walk that does not end soon
// says yes.
function pngTransparency(b) {
  let i = 8;
  for (let n = 0; n < 1000 && i + 8 <= b.length; n++) {
    const type = b.toString("latin1", i + 4, i + 8);
    if (type === "tRNS") return true;
    if (type === "IDAT" || type === "IEND") return false;
    i += 12 + b.readUInt32BE(i);
  }
  return i + 8 <= b.length;
}

// What the decoder holds at its peak while it reads a picture, its three
// bytes a pixel of output among them, from the header's fields (measured
// against stb_image's allocations for each kind it reads):
// - a JPEG keeps each component's whole plane at its sampling, and a
//   progressive one two bytes of coefficients for each of the plane's
//   samples as well, while it reads the scans;
// - a PNG inflates its rows whole (more than its guess when interlaced),
//   from its data, which the engine may hand it as stored blocks as large
//   as the rows, then writes its output beside them (and each interlaced
//   pass beside that), then converts a palette, channels or 16-bit samples
//   into new buffers beside the old;
// - a GIF's frame is kept with its background and history, four, four and
//   one bytes a pixel;
// - a BMP is written straight into its output.
// With a hundredth more, and a megabyte, for its rows, tables and allocator.
export function decodingBytes(b) {
  const peak = decoderPeak(pictureHeader(b), b.length);
  return peak === 0 ? 0 : Math.ceil(peak * 1.01) + 1_000_000;
}

function decoderPeak(h, length) {
  if (!h) return 0;
  const pixels = h.width * h.height;
  if (h.format === "JPEG") {
    const hMax = Math.max(...h.sampling.map(([x]) => x));
    const vMax = Math.max(...h.sampling.map(([, y]) => y));
    const mcuX = Math.ceil(h.width / (8 * hMax));
    const mcuY = Math.ceil(h.height / (8 * vMax));
    const planes = h.sampling.reduce((sum, [x, y]) => sum + mcuX * x * 8 * (mcuY * y * 8), 0);
    return planes * (h.progressive ? 3 : 1) + 3 * pixels;
  }
  if (h.format === "PNG") {
    const palette = h.colour === 3;
    const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[h.colour] ?? 4;
    const sample = h.depth === 16 ? 2 : 1;
    const raw = (Math.ceil((h.width * channels * Math.max(1, h.depth)) / 8) + 1) * h.height * (h.interlaced ? 1.5 : 1);
    const outChannels = palette ? 1 : channels + (h.transparency && (channels === 1 || channels === 3) ? 1 : 0);
    const out = pixels * outChannels * sample;
    const steps = [
      Math.max(length, raw) + raw,
      raw + out + (h.interlaced ? out / 2 : 0),
      palette ? raw + out + 4 * pixels : 0,
      out + 3 * pixels * sample,
      sample === 2 ? 3 * pixels * 3 : 0,
    ];
    return Math.ceil(Math.max(...steps));
  }
  if (h.format === "GIF") return 9 * pixels;
  return 3 * pixels;
}

// A refusal of one picture for what it is; its place in the request goes
// with the error, so a client can tell which of its pictures to leave out.
// A request's bounds are no fault of one picture and carry no place.
function refused(n, what) {
  const e = new RequestError(400, `picture ${n} ${what}`);
  e.picture = n;
  return e;
}

// The bytes of one image part's picture, checked before they are decoded,
// and the request's decoded bytes with it. `n` is the picture's place in the
// request, from 1; `decodedBefore` the decoded bytes of the pictures before it.
export function pictureOf(part, n, decodedBefore = 0) {
  if (n > REQUEST_PICTURES) {
    throw new RequestError(400, `the request carries more than ${REQUEST_PICTURES} pictures, the most this engine reads in one request`);
  }
  const ref = part.type === "image_url" ? part.image_url : part.image_url ?? part.url;
  const url = typeof ref === "string" ? ref : ref?.url;
  if (typeof url !== "string") throw refused(n, "has no image_url");
  const m = /^data:([^;,]*)((?:;[^;,]*)*),/.exec(url.slice(0, 256));
  // The engine fetches nothing: a picture comes inside the request.
  if (!m) throw refused(n, "is not a data URL; only pictures sent inside the request are read");
  if (!m[2].split(";").includes("base64")) throw refused(n, "is not base64 data");
  const data = url.slice(m[0].length);
  // Split at the first byte that is no letter of the alphabet, then the rest
  // is checked on its own: the one pattern backtracked over every run of
  // spaces before a wrong byte, minutes of the main thread for a megabyte.
  const end = data.search(/[^A-Za-z0-9+/\r\n ]/);
  if (end !== -1 && !/^={0,2}\s*$/.test(data.slice(end))) throw refused(n, "is not valid base64");
  const bytes = Buffer.from(data, "base64");
  const size = pictureSize(bytes);
  if (!size) throw refused(n, "is not a PNG, JPEG, GIF or BMP picture");
  if (size.damaged) throw refused(n, "could not be decoded");
  if (size.crowded) throw refused(n, `is a JPEG of more than ${JPEG_STEPS_BEFORE_FRAME} markers before its frame`);
  if (size.width === 0 || size.height === 0) throw refused(n, "has no pixels");
  if (size.width * size.height > PIXEL_BUDGET) {
    throw refused(n, `claims ${size.width} x ${size.height} pixels, more than the ${PIXEL_BUDGET} this engine reads`);
  }
  const decoded = decodedBefore + size.width * size.height * 3;
  if (decoded > REQUEST_DECODED_BYTES) {
    throw new RequestError(400, `picture ${n} brings the request's pictures to ${Math.ceil(decoded / 1e6)} MB once decoded, more than the ${REQUEST_DECODED_BYTES / 1e6} MB this engine decodes for one request`);
  }
  return { bytes, decoded };
}

const PAGE = 4096;
// The engine's own memory in pages: resident less what files back (the
// model's weights, mapped and paged in as they are read, are not the
// pictures' doing).
const ownPages = () => {
  const f = readFileSync("/proc/self/statm", "latin1").split(" ");
  return Number(f[1]) - Number(f[2]);
};

// Watches the engine's memory while requests with pictures are served: past
// `boundPages` above what it held when the first of them began, it ends the
// engine, which the supervisor then restarts without the projector. The mark
// is the first request's for good: memory a request leaves held counts in
// every later one, so requests one after another cannot pile it up. Its own
// thread, so a main thread busy in the library's native code is no matter.
const WATCH = `
const { workerData } = require("node:worker_threads");
const { readFileSync, writeSync } = require("node:fs");
const s = new Int32Array(workerData.shared);
const resident = () => { const f = readFileSync("/proc/self/statm", "latin1").split(" "); return Number(f[1]) - Number(f[2]); };
// A wait on the shared counter alone would not keep this thread's loop alive.
setInterval(() => {}, 1 << 30);
(async () => {
  for (;;) {
    if (Atomics.load(s, 0) === 0) { await Atomics.waitAsync(s, 0, 0).value; continue; }
    if (resident() - Atomics.load(s, 1) > workerData.boundPages) {
      writeSync(2, workerData.message);
      process.kill(workerData.pid, "SIGKILL");
    }
    await new Promise((r) => setTimeout(r, 5));
  }
})();
`;

// The requests with pictures the engine is serving. Each change is a line on
// stderr, "vision: requests with pictures: N", which the app's supervisor
// reads: a death of the engine while N is above 0 is the projector's.
export class PictureWork {
  constructor(boundBytes = REQUEST_MEMORY_BYTES) {
    this.shared = new Int32Array(new SharedArrayBuffer(8));
    const message = `vision: the pictures being read took the engine past its bound of ${Math.round(boundBytes / 1e6)} MB, so it is ended\n`;
    try {
      this.worker = new Worker(WATCH, { eval: true, workerData: { shared: this.shared.buffer, boundPages: Math.ceil(boundBytes / PAGE), message, pid: process.pid } });
      this.worker.unref();
    } catch (e) {
      process.stderr.write(`vision: the engine's memory is not watched while it reads pictures (${e.message})\n`);
    }
  }

  // Returns the end of this request's picture work, to be called once.
  begin() {
    if (Atomics.load(this.shared, 1) === 0) Atomics.store(this.shared, 1, Math.max(1, ownPages()));
    this.#said(Atomics.add(this.shared, 0, 1) + 1);
    Atomics.notify(this.shared, 0);
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.#said(Atomics.sub(this.shared, 0, 1) - 1);
    };
  }

  #said(n) { process.stderr.write(`vision: requests with pictures: ${n}\n`); }
}

// Stand-ins for a picture's positions in a slot's token list: outside every
// vocabulary, and made from the picture's whole digest (its 64 hex digits in
// ten words, one a position in turn), so a cached prefix with this picture is
// kept and one with another picture is not. A picture of fewer positions
// than the words carries part of its digest: the slot's own record of what
// it evaluated there decides (keptThrough).
const DIGEST_WORDS = 10;
function standIns(id, count) {
  const words = [];
  for (let i = 0; i < DIGEST_WORDS; i++) words.push(Number.parseInt(id.slice(7 * i, 7 * i + 7), 16) || 0);
  const out = new Array(count);
  for (let i = 0; i < count; i++) out[i] = 0x40000000 + ((words[i % DIGEST_WORDS] + i) % 0x3fffffff);
  return out;
}

export class Vision {
  // What is wrong with the file before the library reads it, or null.
  static fileProblem(file) {
    let st = null;
    try { st = statSync(file); } catch { /* said below */ }
    if (!st) return `mmproj file not found: ${shownName(file)}`;
    // A FIFO, folder or device there is named for what it is, never opened to wait.
    const problem = headerProblem(file) ?? (st.isFile() ? null : `${shownName(file)} is not a file`);
    return problem ? `${shownName(file)}: ${problem}` : null;
  }

  // Loads the projector beside a chat context; throws an Error saying why not.
  // `decoders`: how many requests' pictures are decoded at once (the engine
  // gives one more than its slots).
  // `limitMs`: how long one request's pictures may take to read.
  static async open(context, file, threads, decoders = 1, limitMs = DECODE_LIMIT_MS) {
    const problem = Vision.fileProblem(file);
    if (problem) throw new Error(problem);
    let addon;
    try {
      addon = createRequire(import.meta.url)(ADDON.pathname);
    } catch (e) {
      throw new Error(`the picture reader is not built (${e.message.split("\n")[0]})`);
    }
    const marker = `<__tolvar_picture_${randomBytes(12).toString("hex")}__>`;
    let projector;
    try {
      projector = await addon.open(context._ctx, file, threads, marker, PIXEL_BUDGET);
    } catch (e) {
      throw new Error(`${shownName(file)}: ${e.message}`);
    }
    const vision = new Vision(addon, projector, context, marker, file, decoders);
    vision.decodeLimitMs = limitMs;
    return vision;
  }

  constructor(addon, projector, context, marker, file, decoders = 1) {
    Object.assign(this, { addon, projector, context, marker, file, decoders: Math.max(1, decoders), work: new PictureWork(), held: 0, waiting: [], decodeLimitMs: DECODE_LIMIT_MS });
    this.cost = { tokens: 0, work: 0, leastTokens: 0, leastWork: 0 };
  }

  // The most positions one picture takes in a slot's sequence with this
  // projector, whatever its size and shape (a projector with a grid slices a
  // large picture into many): what the app reserves of the window for each
  // picture it sends.
  //
  // With it, what one picture may add to the engine's memory: the largest
  // picture the engine decodes and what the library took to prepare the
  // costliest size for the projector (a request's own pictures are each
  // counted by their size, in checkMemory). The pictures of one request are
  // held together until it ends, so they are counted together, with one
  // picture's copy, against REQUEST_MEMORY_BYTES. Throws an Error saying why
  // the projector is no use here: one picture that cannot fit a slot's
  // context (`contextTokens`) or the memory bound would be refused every time
  // it is sent.
  async measure(contextTokens) {
    const t0 = performance.now();
    const most = await this.addon.pictureBound(this.projector, this.file, PIXEL_BUDGET, contextTokens);
    const size = `${most.width} x ${most.height}`;
    process.stderr.write(`vision: a picture takes at most ${most.tokens} positions and ${Math.ceil(most.workBytes / 1e6)} MB to prepare (one of ${size} pixels), the smallest ${most.leastTokens} positions and ${Math.ceil(most.leastWorkBytes / 1e6)} MB, counted in ${Math.round(performance.now() - t0)} ms\n`);
    if (contextTokens > 0 && most.tokens >= contextTokens) {
      throw new Error(`${shownName(this.file)}: the projector turns a picture of ${size} pixels into ${most.tokens} tokens, more than the model's context of ${contextTokens}`);
    }
    const pictureBytes = PIXEL_BUDGET * 3 + most.workBytes;
    if (pictureBytes + PICTURE_COPY_BYTES > REQUEST_MEMORY_BYTES) {
      throw new Error(`${shownName(this.file)}: the projector takes ${Math.ceil(most.workBytes / 1e6)} MB to prepare a picture of ${size} pixels, so one picture may take more than the ${REQUEST_MEMORY_BYTES / 1e6} MB this engine allows the pictures of one request`);
    }
    this.cost = { tokens: most.tokens, work: most.workBytes, leastTokens: most.leastTokens, leastWork: Math.min(most.leastWorkBytes, most.workBytes) };
    // pictures_bytes / picture_bytes pictures fit any request, beside the
    // one copy of a picture at a time.
    return { picture_tokens: most.tokens, picture_bytes: pictureBytes, pictures_bytes: REQUEST_MEMORY_BYTES - PICTURE_COPY_BYTES };
  }

  // What the library may take to prepare a picture of `tokens` positions:
  // its slices and canvas grow with the slices a picture is cut into, and so
  // do its positions, so a picture between the two measured is counted on
  // the line through them, and none past the costliest.
  #workOf(tokens) {
    const { tokens: most, work, leastTokens, leastWork } = this.cost;
    if (tokens >= most || most <= leastTokens) return work;
    if (tokens <= leastTokens) return leastWork;
    return Math.ceil(leastWork + (work - leastWork) * (tokens - leastTokens) / (most - leastTokens));
  }

  // The positions of pictures of these sizes ([width, height] each), counted
  // once a size; a size the library cannot count is counted as the costliest.
  // The app asks it too (POST /picture-positions), to keep back of the window
  // what each picture it sends takes rather than the costliest's share.
  async positionsOf(sizes) {
    const missing = [...new Set(sizes.map(([w, h]) => `${w}x${h}`).filter((k) => !this.#positions.has(k)))];
    if (missing.length > 0) {
      const counted = await this.addon.picturePositions(this.projector, missing.flatMap((k) => k.split("x").map(Number)));
      if (this.#positions.size + missing.length > POSITIONS_KEPT) this.#positions.clear();
      missing.forEach((k, i) => this.#positions.set(k, counted[i] < 0 ? this.cost.tokens : counted[i]));
    }
    return sizes.map(([w, h]) => this.#positions.get(`${w}x${h}`) ?? this.cost.tokens);
  }

  #positions = new Map();

  // Refuses, before any is decoded, a request whose pictures (their decoded
  // bytes, read from their checked headers) and the projector's work on each
  // could take the engine past its memory bound, which would end it. Returns
  // the request's claim on the bound, for hold().
  async checkMemory(pictures) {
    const sizes = pictures.map((b) => { const { width, height } = pictureSize(b); return [width, height]; });
    const positions = await this.positionsOf(sizes);
    // Beside the pixels of the pictures before it, one picture at a time is
    // either being decoded (the decoder's peak, its output among it) or
    // copied into the library's picture (its pixels again).
    let most = Math.max(...pictures.map((b, i) => {
      const pixels = 3 * sizes[i][0] * sizes[i][1];
      return Math.max(pixels, decodingBytes(b) - pixels);
    }));
    sizes.forEach(([w, h], i) => { most += w * h * 3 + this.#workOf(positions[i]); });
    if (most > REQUEST_MEMORY_BYTES) {
      // One picture alone past the bound asks for a smaller one, not fewer.
      const which = pictures.length === 1 ? "picture" : `${pictures.length} pictures`;
      const remedy = pictures.length === 1 ? "send a smaller picture" : "send fewer pictures";
      throw new RequestError(400, `the request's ${which} may take ${Math.ceil(most / 1e6)} MB of the engine's memory with this projector, more than the ${REQUEST_MEMORY_BYTES / 1e6} MB it allows the pictures of one request; ${remedy}`, PICTURES_MEMORY);
    }
    process.stderr.write(`vision: the request's pictures claim ${most} bytes\n`);
    const claim = { bytes: most, prepared: [], released: false };
    this.#claims.set(pictures, claim);
    return claim;
  }

  // Holds a request's claim on the memory bound until the returned release
  // is called, which frees the pictures the request prepared. The bound is
  // the engine's, not a request's: the library keeps each request's prepared
  // pictures until it ends, and a request waiting for its slot has prepared
  // them already, so a request waits here while the pictures of those being
  // served would pass the bound with its own. One request alone always fits
  // (checkMemory refused it otherwise), so each wait ends when the requests
  // before it end.
  async hold(claimed) {
    const claim = await claimed;
    while (this.held > 0 && this.held + claim.bytes > REQUEST_MEMORY_BYTES) {
      await new Promise((resolve) => this.waiting.push(resolve));
    }
    this.held += claim.bytes;
    return () => {
      if (claim.released) return;
      claim.released = true;
      for (const chunk of claim.prepared.splice(0)) this.addon.release(chunk);
      this.held -= claim.bytes;
      for (const wake of this.waiting.splice(0)) wake();
    };
  }

  // The prompt's segments: { tokens } for text, { tokens, picture } for a
  // picture, whose tokens are its stand-ins. Each request's pictures are
  // decoded on a thread of their own, side by side with other requests'
  // (one more at once than the engine has slots): what they hold is bounded by
  // the claims hold() admitted, so a request waits for another's memory,
  // never for its decoding time. The decoding ends once isClosed() says the
  // request's client is gone or it passes limitMs.
  async segments(prompt, pictures, isClosed = () => false, limitMs = this.decodeLimitMs) {
    await this.#decoderFree(isClosed);
    let chunks;
    try {
      chunks = await this.#tokenize(prompt, pictures, isClosed, limitMs);
    } finally {
      this.#decodingNow--;
      for (const wake of this.#decoderWaiting.splice(0)) wake();
    }
    const claim = this.#claims.get(pictures);
    const first = chunks.find((c) => c.chunk)?.chunk;
    if (first) {
      // A request stopped while its pictures were read has no claim left.
      if (claim && !claim.released) claim.prepared.push(first);
      else this.addon.release(first);
    }
    return chunks.map((c) => (c.tokens ? { tokens: c.tokens } : { tokens: standIns(c.id, c.nPos), picture: c }));
  }

  // Resolves once fewer than `decoders` requests are decoding; a request
  // stopped while it waits gives its turn up.
  async #decoderFree(isClosed) {
    while (this.#decodingNow >= this.decoders) {
      await new Promise((resolve) => {
        const poll = setInterval(() => { if (isClosed()) { clearInterval(poll); resolve(); } }, 20);
        this.#decoderWaiting.push(() => { clearInterval(poll); resolve(); });
      });
      if (isClosed()) throw new RequestError(400, "the request was stopped before its pictures were read");
    }
    this.#decodingNow++;
  }

  #decodingNow = 0;
  #decoderWaiting = [];
  // Each request's claim on the bound, by its pictures.
  #claims = new WeakMap();

  async #tokenize(prompt, pictures, isClosed, limitMs) {
    if (isClosed()) throw new RequestError(400, "the request was stopped before its pictures were read");
    const stop = new Int32Array(1);
    const watch = setInterval(() => { if (isClosed()) stop[0] = 1; }, 20);
    try {
      return await this.addon.tokenize(this.projector, prompt, pictures, stop, limitMs);
    } catch (e) {
      // Past the deadline the request is said as late; no picture of it is refused.
      if (e.message.startsWith("the request's pictures were not read within")) throw new RequestError(408, e.message, PICTURES_LATE);
      const one = /^picture (\d+) (.*)$/s.exec(e.message);
      throw one ? refused(Number(one[1]), one[2]) : new RequestError(400, e.message);
    } finally {
      clearInterval(watch);
    }
  }

  // Evaluates the segments from token index `cached` into seq, all but the
  // last; returns the tokens of the last, which the caller evaluates as it
  // samples. A prefix that ends inside a picture must have been cut back to
  // its start (`cutToPicture`). Once isClosed() says the client is gone it
  // evaluates no further segment (a grid picture is one a tile), and the
  // sequence keeps the whole segments it holds.
  async evaluateUpToLast(seq, segments, cached, isClosed = () => false) {
    let start = 0;
    for (const [i, s] of segments.entries()) {
      if (isClosed()) return [];
      const end = start + s.tokens.length;
      const from = Math.max(0, cached - start);
      if (i === segments.length - 1) {
        if (s.picture) throw new RequestError(400, "the prompt ends in a picture; text must follow it");
        return s.tokens.slice(from);
      }
      if (end > cached) {
        if (!s.picture) await seq.evaluateWithoutGeneratingNewTokens(s.tokens.slice(from));
        else await this.#evaluatePicture(seq, s);
      }
      start = end;
    }
    return [];
  }

  // The same index, moved back to the start of the first picture whose
  // stand-ins do not carry its whole digest and that the slot did not
  // evaluate at that place itself.
  keptThrough(seq, segments, cached) {
    const evaluated = this.#evaluated.get(seq);
    let start = 0;
    for (const s of segments) {
      if (start >= cached) break;
      if (s.picture && s.tokens.length < DIGEST_WORDS && evaluated?.get(start) !== s.picture.id) return start;
      start += s.tokens.length;
    }
    return cached;
  }

  // The slot's record of the pictures it holds from `from` on goes, as
  // their positions are erased or the slot is replaced.
  forget(seq, from = 0) {
    const evaluated = this.#evaluated.get(seq);
    for (const at of evaluated?.keys() ?? []) if (at >= from) evaluated.delete(at);
  }

  // Each slot's pictures by their first position: the id evaluated there.
  #evaluated = new WeakMap();

  // The same index, moved back to the start of a picture it falls inside.
  static cutToPicture(segments, cached) {
    let start = 0;
    for (const s of segments) {
      const end = start + s.tokens.length;
      if (s.picture && cached > start && cached < end) return start;
      start = end;
    }
    return cached;
  }

  async #evaluatePicture(seq, s) {
    const t0 = performance.now();
    const at = seq.nextTokenIndex;
    // node-llama-cpp decodes under this lock too: nothing else runs on the context meanwhile.
    await withLock([this.context, "context"], async () => {
      try {
        await this.addon.evalImage(this.projector, this.context._ctx, s.picture.chunk, seq._sequenceId, at, this.context.batchSize);
      } catch (e) {
        throw new RequestError(500, e.message, "server_error");
      }
      // The sequence now holds the picture's positions; node-llama-cpp counts
      // them by its token list, so the stand-ins take their places there.
      for (const t of s.tokens) seq._contextTokens.push(t);
      seq._nextTokenIndex += s.tokens.length;
      if (!this.#evaluated.has(seq)) this.#evaluated.set(seq, new Map());
      this.#evaluated.get(seq).set(at, s.picture.id);
    });
    process.stderr.write(`vision: picture chunk evaluated: ${s.picture.nTokens} tokens at position ${at} in ${Math.round(performance.now() - t0)} ms\n`);
  }
}
