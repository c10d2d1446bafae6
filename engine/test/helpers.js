// Test support: tiny models in a temporary folder, the real engine started as
// a child with the cleared environment the app gives it, and small HTTP and
// SSE clients over TCP or a UNIX socket.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { deflateSync } from "node:zlib";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { progressiveJpeg } from "../../tools/tiny-model/costly-pictures.mjs";
import { makeTinyModel, makeTinyProjector, projectorPath } from "../../tools/tiny-model/make-tiny-model.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ENGINE = path.join(here, "..", "tolvar-engine");

export function tempDir() {
  const dir = mkdtempSync(path.join(tmpdir(), "tolvar-engine-test-"));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function writeModel(dir, kind, seed = 1) {
  const file = path.join(dir, `${kind}-${seed}.gguf`);
  writeFileSync(file, makeTinyModel({ kind, seed }));
  return file;
}

// The model split in `parts` files named as a split set is, their paths in order.
export function writeSplitModel(dir, kind, parts, seed = 1) {
  return makeTinyModel({ kind, seed, parts }).map((bytes, i) => {
    const file = path.join(dir, `${kind}-split-${String(i + 1).padStart(5, "0")}-of-${String(parts).padStart(5, "0")}.gguf`);
    writeFileSync(file, bytes);
    return file;
  });
}

// Things that are no file, planted at a name the engine will open: a FIFO
// (which a blocking open waits on for good), a folder, a link to a device.
export const plantFifo = (p) => execFileSync("mkfifo", ["-m", "600", p]);
export const plantFolder = (p) => mkdirSync(p);
export const plantDeviceLink = (p) => symlinkSync("/dev/zero", p);

// The picture-reading model: the chat model and its projector beside it.
export function writeVisionModel(dir, seed = 1) {
  const model = path.join(dir, `vision-${seed}.gguf`);
  writeFileSync(model, makeTinyModel({ kind: "vision", seed }));
  writeFileSync(projectorPath(model), makeTinyProjector({ seed }));
  return { model, mmproj: projectorPath(model) };
}

// The picture-reading model with a grid projector whose pictures are heavy:
// slices of 1024 x 1024 pixels with 16 positions each and a grid up to
// 7168 x 6144 (42 slices and the overview), so a picture fits the context
// easily but the library holds about 700 MB for it until its request ends.
// Written into dir and started.
// The files that start one take turns: two or three side by side on a
// loaded machine each prepared a photo slower than the engine's 15 s for it.
// The turn is its engine's until stop().
// Tests of what is answered beside costly pictures, not of the deadline a
// request's pictures have (which its own tests set small): on a machine
// loaded past its cores these heavy decodes and grid preparations take
// longer than the 15 s a person's request may, and would be refused as late.
export const BESIDE_DEADLINE = ["--picture-timeout-ms", "120000"];

export async function heavyGridEngine(dir) {
  const release = await heavyGridTurn();
  try {
    const { model, mmproj } = writeVisionModel(dir, 6);
    writeFileSync(mmproj, makeTinyProjector({ seed: 6, imageSize: 1024, patch: 256, grid: [1024, 1024, 2048, 1024, 7168, 6144] }));
    const engine = await readyEngine({ model, extra: ["--mmproj", mmproj, ...BESIDE_DEADLINE] });
    const stop = engine.stop;
    return { ...engine, stop: async () => { try { await stop(); } finally { release(); } } };
  } catch (err) {
    release();
    throw err;
  }
}

// A lock folder holding its holder's pid, taken over when that process is gone.
// One per checkout: the turns are among one run's files, and another
// checkout's run on the machine would only make each wait on the other.
async function heavyGridTurn() {
  const checkout = createHash("sha256").update(here).digest("hex").slice(0, 12);
  const lock = path.join(tmpdir(), `tolvar-engine-heavy-grid-${process.getuid()}-${checkout}`);
  const holder = path.join(lock, "pid");
  const gone = (pid) => {
    try { process.kill(pid, 0); return false; } catch (err) { return err.code === "ESRCH"; }
  };
  const deadline = Date.now() + 600_000;
  for (;;) {
    try {
      mkdirSync(lock);
      writeFileSync(holder, String(process.pid));
      return () => rmSync(lock, { recursive: true, force: true });
    } catch (err) {
      if (err.code !== "EEXIST") throw err;
    }
    let pid = 0;
    try { pid = Number(readFileSync(holder, "latin1")); } catch {}
    // A holder gone, or one that never wrote its pid in five seconds.
    const nameless = () => { try { return Date.now() - statSync(lock).mtimeMs > 5000; } catch { return false; } };
    if (pid > 0 ? gone(pid) : nameless()) rmSync(lock, { recursive: true, force: true });
    if (Date.now() > deadline) throw new Error(`the heavy grid projector's turn was held for 10 minutes (${lock}, pid ${pid})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A started engine's CPU time in milliseconds (user and system), from /proc.
export function cpuMs(engine) {
  const f = readFileSync(`/proc/${engine.child.pid}/stat`, "latin1").split(") ")[1].split(" ");
  return ((Number(f[11]) + Number(f[12])) * 1000) / 100;
}

// The CPU time in milliseconds of a started engine's main thread alone, the
// one that serves every request (its thread id is the process's).
export function mainThreadMs(engine) {
  const f = readFileSync(`/proc/${engine.child.pid}/task/${engine.child.pid}/stat`, "latin1").split(") ")[1].split(" ");
  return ((Number(f[11]) + Number(f[12])) * 1000) / 100;
}

// Whether a started engine is still running; `name` says at which step.
export function assertAlive(engine, name) {
  assert.equal(engine.child.exitCode, null, name);
  assert.equal(engine.child.signalCode, null, name);
}

// A streamed chat completion read whole, which must be answered.
export async function answered(engine, body, name) {
  const r = await chatStream(engine.target, engine.key, body);
  assert.equal(r.status, 200, `${name}: ${r.raw.slice(0, 300)}`);
  assert.ok(r.done, name);
  return r;
}

// A streamed chat completion sent and left to the caller, whose destroy() of
// the returned request is the app's Stop; its answer is drained unread.
export function sentStream(engine, body) {
  const payload = JSON.stringify({ stream: true, ...body });
  const req = request({ host: "127.0.0.1", ...engine.target, method: "POST", path: "/v1/chat/completions", headers: {
    Authorization: `Bearer ${engine.key}`, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload),
  } }, (res) => res.resume());
  req.on("error", () => {});
  req.end(payload);
  return req;
}

// A JPEG whose frame (64 x 64 unless said) comes behind comment segments of
// 64 KB each, `bytes` of them in all: a body of tens of MB whose picture is
// quick to read.
export function commentedJpeg(bytes, { width = 64, height = 64 } = {}) {
  const j = progressiveJpeg({ width, height, scans: 4 });
  const segment = Buffer.alloc(65537, 0x41);
  segment.set([0xff, 0xfe, 0xff, 0xff]);
  return Buffer.concat([j.subarray(0, 2), ...Array(Math.floor(bytes / segment.length)).fill(segment), j.subarray(2)]);
}

// A body posted to urlPath; `pieces` > 1 sends it without a declared length,
// a piece each turn of the loop. Resolves to the request once all of it is written.
export function posted(engine, urlPath, payload, { pieces = 1 } = {}) {
  const headers = { Authorization: `Bearer ${engine.key}`, "Content-Type": "application/json" };
  if (pieces === 1) headers["Content-Length"] = payload.length;
  const req = request({ host: "127.0.0.1", ...engine.target, method: "POST", path: urlPath, headers }, (res) => res.resume());
  req.on("error", () => {});
  return new Promise((resolve) => {
    req.on("finish", () => resolve(req));
    const step = Math.ceil(payload.length / pieces);
    const write = (at) => {
      if (at >= payload.length) { req.end(); return; }
      req.write(payload.subarray(at, at + step));
      setImmediate(() => write(at + step));
    };
    write(0);
  });
}

// Resolves once the engine has spent `ms` more of CPU (on any thread): its
// work on the body that has arrived is under way.
export async function working(engine, ms) {
  const from = cpuMs(engine);
  const deadline = performance.now() + 60_000;
  while (cpuMs(engine) - from < ms) {
    assert.ok(performance.now() < deadline, "the engine never set to work on the body");
    await new Promise((r) => setTimeout(r, 2));
  }
}

// A started engine's own memory (resident less shared), as its watch reads it.
export function ownMemory(engine) {
  const f = readFileSync(`/proc/${engine.child.pid}/statm`, "latin1").split(" ");
  return (Number(f[1]) - Number(f[2])) * 4096;
}

// PNG chunks end in the CRC-32 of their type and data.
const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(b) {
  let c = 0xffffffff;
  for (const x of b) c = CRC[(c ^ x) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}
// An RGB PNG of one colour, or of the pixel(x, y) function's [r, g, b];
// `idat` replaces its pixel data.
export function png(width, height, colour, { idat } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  let pixels = idat;
  if (!pixels) {
    const row = 1 + 3 * width;
    const raw = Buffer.alloc(height * row);
    if (typeof colour === "function") {
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) raw.set(colour(x, y), y * row + 1 + 3 * x);
      }
    } else {
      // One row made and copied down, doubling: a photo of 42 megapixels
      // took seconds pixel by pixel, inside the heavy files' turn.
      for (let x = 0; x < width; x++) raw.set(colour, 1 + 3 * x);
      for (let made = row; made < raw.length; made *= 2) raw.copyWithin(made, 0, Math.min(made, raw.length - made));
    }
    pixels = deflateSync(raw);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk("IHDR", ihdr), pngChunk("IDAT", pixels), pngChunk("IEND", Buffer.alloc(0))]);
}

// Runs the engine (this tree's, or another launcher) with exactly the
// variables the app passes on (and extra ones).
export function startEngine(args, extraEnv = {}, launcher = ENGINE) {
  const env = { ...extraEnv };
  for (const k of ["PATH", "HOME", "TMPDIR", "LANG"]) if (process.env[k] !== undefined) env[k] = process.env[k];
  const child = spawn(launcher ?? ENGINE, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { stdout: "", stderr: "" };
  child.stdout.on("data", (b) => { out.stdout += b; });
  child.stderr.on("data", (b) => { out.stderr += b; });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, out, exited, stop: async () => { if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL"); await exited; } };
}

// The engine is started on port 0 and told its port by the kernel: a port
// picked first and handed to it could be taken by another test's server in
// between, and its /health would then answer for that server.
export async function listeningPort(engine, { limitMs = 30000 } = {}) {
  const t0 = Date.now();
  for (;;) {
    const at = /server is listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(engine.out.stderr);
    if (at) return Number(at[1]);
    if (engine.child.exitCode !== null || engine.child.signalCode !== null) throw new Error(`engine exited before it listened: ${engine.out.stderr}`);
    if (Date.now() - t0 > limitMs) throw new Error(`engine did not listen within ${limitMs} ms: ${engine.out.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// One HTTP exchange; target is {port} or {socketPath}. Resolves to {status, text, json}.
export function http(target, method, urlPath, { body, key } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
    const headers = { Connection: "close" };
    if (key !== undefined) headers.Authorization = `Bearer ${key}`;
    if (payload !== undefined) { headers["Content-Type"] = "application/json"; headers["Content-Length"] = Buffer.byteLength(payload); }
    const req = request({ host: "127.0.0.1", ...target, method, path: urlPath, headers }, (res) => {
      const parts = [];
      res.on("data", (b) => parts.push(b));
      res.on("end", () => {
        const text = Buffer.concat(parts).toString("utf8");
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// Waits until the engine's log since `from` matches `seen` (a pattern or a
// test of the text), failing with that log once limitMs pass or the engine ends.
export async function untilLogged(engine, from, seen, { limitMs = 30000 } = {}) {
  const matches = typeof seen === "function" ? seen : (log) => seen.test(log);
  const deadline = performance.now() + limitMs;
  for (;;) {
    const log = engine.out.stderr.slice(from);
    if (matches(log)) return log;
    assert.ok(performance.now() < deadline && engine.child.exitCode === null, `the engine never logged ${seen}:\n${log}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

export async function waitReady(target, key, engine, { limitMs = 60000 } = {}) {
  const seen = [];
  const t0 = Date.now();
  while (Date.now() - t0 < limitMs) {
    if (engine.child.exitCode !== null) throw new Error(`engine exited early (${engine.child.exitCode}): ${engine.out.stderr}`);
    const r = await http(target, "GET", "/health", { key }).catch(() => null);
    if (r) {
      if (seen.at(-1) !== r.status) seen.push(r.status);
      if (r.status === 200) return seen;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`engine not ready: ${engine.out.stderr}`);
}

// Starts an engine on a fresh port with the app's argument order and waits until it is ready.
export async function readyEngine({ model, key = "test-key", extra = [], parallel = 1, ctx = 2048, slotDir = null, mode = "chat", env = {}, launcher = ENGINE }) {
  const args = ["--host", "127.0.0.1", "--port", "0", "--api-key", key, "-m", model, "-c", String(ctx),
    "-fa", "off", "-ctk", "f16", "-ctv", "f16", "-t", "1", "-np", String(parallel)];
  if (mode === "chat") args.push("--reasoning-format", "deepseek", "--jinja");
  if (mode === "embed") args.push("--embeddings");
  if (slotDir) args.push("--slot-save-path", slotDir);
  if (mode === "rerank") args.push("--reranking");
  args.push(...extra, "--slots");
  const engine = startEngine(args, env, launcher);
  const target = { port: await listeningPort(engine) };
  const health = await waitReady(target, key, engine);
  return { ...engine, target, key, health, args };
}

// A streamed chat completion, read to the end (or until onChunk returns false,
// which closes the connection). Resolves to {status, chunks, done, raw}.
export function chatStream(target, key, body, { onChunk } = {}) {
  return new Promise((resolve, reject) => {
    const payload = JSON.stringify({ stream: true, ...body });
    const req = request({
      host: "127.0.0.1", ...target, method: "POST", path: "/v1/chat/completions",
      headers: { Authorization: `Bearer ${key}`, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload), Connection: "close" },
    }, (res) => {
      let raw = "", buffer = "";
      const chunks = [];
      let done = false, closedByUs = false;
      res.setEncoding("utf8");
      res.on("data", (text) => {
        raw += text;
        buffer += text;
        let at;
        while ((at = buffer.indexOf("\n\n")) !== -1) {
          const event = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          const data = event.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6)).join("\n");
          if (data === "[DONE]") { done = true; continue; }
          const chunk = JSON.parse(data);
          chunks.push(chunk);
          if (onChunk && onChunk(chunk, chunks) === false && !closedByUs) {
            closedByUs = true;
            req.destroy();
            resolve({ status: res.statusCode, chunks, done, raw, closed: true });
          }
        }
      });
      res.on("end", () => { if (!closedByUs) resolve({ status: res.statusCode, chunks, done, raw }); });
      res.on("error", (e) => { if (!closedByUs) reject(e); });
    });
    req.on("error", (e) => { if (!req.destroyed) reject(e); });
    req.write(payload);
    req.end();
  });
}

export function collect(chunks) {
  let content = "", reasoning = "", finish = null, usage = null, timings = null;
  const toolCalls = [];
  for (const c of chunks) {
    const choice = c.choices?.[0];
    if (choice?.delta?.content) content += choice.delta.content;
    if (choice?.delta?.reasoning_content) reasoning += choice.delta.reasoning_content;
    if (choice?.delta?.tool_calls) toolCalls.push(...choice.delta.tool_calls);
    if (choice?.finish_reason) finish = choice.finish_reason;
    if (c.usage) usage = c.usage;
    if (c.timings) timings = c.timings;
  }
  return { content, reasoning, finish, usage, timings, toolCalls };
}

export const GREEDY = { temperature: 0, top_k: 40, top_p: 0.95, min_p: 0.05, stream_options: { include_usage: true }, stop: ["<|im_start|>", "<|im_end|>"] };
