#!/usr/bin/env node
// Tokens per second and first-token delay of one streamed answer through the
// local API, next to the same request sent straight to the engine program the
// app runs (its own endpoint, found from the engine's command line). Same
// engine, same model and the very body the app sent its engine (noted by the
// test-hook app); the two paths alternate round by round so load drifting on
// the machine hits both alike.
//
//   xvfb-run -a dbus-run-session -- scripts/with-keyring.sh \
//     node bench/local_api_stream.mjs [--tokens N] [--rounds R] [--layers N --width N]
//
// It starts the test-hook app (build/app/tolvar) headless on a fresh data
// folder, imports a tiny random model (8 layers of width 256 unless told),
// makes a key and turns the local API on. Tokens/s is over the first to the
// last streamed piece of text; the first-token delay counts from the request.
// For each path it also gives the app's CPU time per token and how long the
// app's threads waited for a CPU per token (on the direct path the app only
// idles, so its figures there are the floor). Goals: tokens/s ≥ 0.95 of the
// engine's own, first token added ≤ 5 ms (medians).
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeTinyModel } from "../tools/tiny-model/make-tiny-model.mjs";
import { goal } from "./goal.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, "..");
const build = process.env.TOLVAR_BUILD ?? path.join(root, "build");
const opts = { tokens: 200, rounds: 11, warmup: 2, layers: 8, width: 256 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, "");
  if (!(key in opts)) throw new Error(`unknown option ${process.argv[i]}`);
  opts[key] = Number(process.argv[i + 1]);
}

const tmp = mkdtempSync(path.join(tmpdir(), "tolvar-local-api-bench-"));
const ipcDir = path.join(tmp, "ipc");
const modelFile = path.join(tmp, "bench.gguf");
// The test-hook app notes the body it sent its engine: the direct side sends the same.
const notes = path.join(tmp, "notes");
mkdirSync(notes);
writeFileSync(modelFile, makeTinyModel({ kind: "chat", layers: opts.layers, width: opts.width }));

const app = spawn(path.join(build, "app", "tolvar"), ["--headless"], {
  env: { ...process.env, XDG_DATA_HOME: path.join(tmp, "home"), TOLVAR_TEST_IPC_DIR: ipcDir, TOLVAR_TEST_ENGINE_NOTES: notes },
  stdio: "ignore",
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function ipc(command, args = {}) {
  const out = execFileSync(path.join(build, "tools", "tolvar-core"), ["ipc-call", ipcDir, command, JSON.stringify(args)],
    { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  const reply = JSON.parse(out.trim().split("\n")[0]);
  if (!("ok" in reply)) throw new Error(`${command}: ${out}`);
  return reply.ok;
}

async function until(what, check, limitMs = 60_000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    try { const v = check(); if (v) return v; } catch { /* not yet */ }
    await sleep(50);
  }
  throw new Error(`${what} did not happen in time`);
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// The engine the app started: a process under the app whose arguments name
// its port and its key's file.
function engineEndpoint() {
  const parent = (pid) => Number(readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ")[1]);
  let found = null;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try { args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0"); } catch { continue; }
    const at = (flag) => args[args.indexOf(flag) + 1];
    if (!args.includes("--api-key-file") || !args.includes("--port")) continue;
    let pid = Number(entry);
    for (let hops = 0; hops < 4 && pid > 1; hops++) {
      pid = parent(pid);
      // The sitter runs with the engine's arguments too: the engine is the newer process.
      if (pid === app.pid && (!found || Number(entry) > found.pid))
        found = { pid: Number(entry), port: Number(at("--port")), key: readFileSync(at("--api-key-file"), "utf8").trim() };
    }
  }
  return found;
}

// One streamed request over a fresh connection, read piece by piece.
function streamed(port, key, pathName, body) {
  const payload = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    let first = null, last = null, pieces = 0, buffer = "";
    const req = request({ host: "127.0.0.1", port, method: "POST", path: pathName, headers: {
      Authorization: `Bearer ${key}`, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload), Connection: "close",
    } }, (res) => {
      res.setEncoding("utf8");
      res.on("data", (piece) => {
        buffer += piece;
        let at;
        while ((at = buffer.indexOf("\n\n")) !== -1) {
          const data = buffer.slice(buffer.indexOf("data: ") + 6, at);
          buffer = buffer.slice(at + 2);
          if (data === "[DONE]") continue;
          let chunk;
          try { chunk = JSON.parse(data); } catch { continue; }
          if (chunk.choices?.[0]?.delta?.content) {
            last = performance.now();
            if (first === null) first = last;
            pieces++;
          }
        }
      });
      res.on("end", () => resolve({ status: res.statusCode, t0, first, last, pieces }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(payload);
  });
}

// The app's own threads: CPU time run and time spent waiting for a CPU (ns),
// from the kernel's per-thread counters. On a loaded machine the extra hop
// through the app waits for a CPU once per token; this shows how much.
function schedstat(pid) {
  let run = 0, wait = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const [r, w] = readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ").map(Number);
      run += r; wait += w;
    } catch { /* the thread ended */ }
  }
  return { run, wait };
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

try {
  await until("the app's start", () => ipc("startup_state")?.starting === false);
  const imported = ipc("models_import", { path: modelFile });
  ipc("models_set_default", { id: imported.id });
  const { secret } = ipc("local_api_key_create", { name: "bench", scopes: ["chat"] });
  const port = await freePort();
  ipc("settings_set", { patch: { localServer: { enabled: true, port } } });

  const messages = [{ role: "user", content: "Write a long story about a lighthouse keeper." }];
  const body = { model: imported.id, messages, stream: true, temperature: 0, top_k: 1, max_tokens: opts.tokens };
  const viaApi = () => streamed(port, secret, "/v1/chat/completions", body);
  const first = await viaApi();
  if (first.status !== 200) throw new Error(`the local API answered ${first.status}`);
  const engine = await until("the engine's endpoint", engineEndpoint);
  const engineBody = JSON.parse(readFileSync(path.join(notes, "chat-request.json"), "utf8"));
  const direct = () => streamed(engine.port, engine.key, "/v1/chat/completions", engineBody);

  const rows = { api: [], direct: [] };
  for (let round = 0; round < opts.warmup + opts.rounds; round++) {
    for (const [name, run] of round % 2 ? [["api", viaApi], ["direct", direct]] : [["direct", direct], ["api", viaApi]]) {
      const before = schedstat(app.pid), engineBefore = schedstat(engine.pid);
      const r = await run();
      const after = schedstat(app.pid), engineAfter = schedstat(engine.pid);
      if (round < opts.warmup || r.pieces < 2) continue;
      rows[name].push({ tps: (r.pieces - 1) / ((r.last - r.first) / 1000), ttft: r.first - r.t0, pieces: r.pieces,
        appRunUs: (after.run - before.run) / 1000 / r.pieces, appWaitUs: (after.wait - before.wait) / 1000 / r.pieces,
        engineRunUs: (engineAfter.run - engineBefore.run) / 1000 / r.pieces,
        engineWaitUs: (engineAfter.wait - engineBefore.wait) / 1000 / r.pieces });
    }
  }
  const summary = (name) => ({
    tokensPerSecond: Number(median(rows[name].map((r) => r.tps)).toFixed(1)),
    firstTokenMs: Number(median(rows[name].map((r) => r.ttft)).toFixed(2)),
    pieces: median(rows[name].map((r) => r.pieces)),
    appCpuPerTokenUs: Number(median(rows[name].map((r) => r.appRunUs)).toFixed(1)),
    appWaitPerTokenUs: Number(median(rows[name].map((r) => r.appWaitUs)).toFixed(1)),
    engineCpuPerTokenUs: Number(median(rows[name].map((r) => r.engineRunUs)).toFixed(1)),
    engineWaitPerTokenUs: Number(median(rows[name].map((r) => r.engineWaitUs)).toFixed(1)),
  });
  const api = summary("api"), own = summary("direct");
  console.log(JSON.stringify({
    model: `tiny chat, ${opts.layers} layers of width ${opts.width}`, tokens: opts.tokens, rounds: opts.rounds,
    localApi: api, engine: own,
    ratio: Number((api.tokensPerSecond / own.tokensPerSecond).toFixed(3)),
    firstTokenAddedMs: Number((api.firstTokenMs - own.firstTokenMs).toFixed(2)),
  }, null, 2));
  goal("tokens/s, local API ÷ the engine's own endpoint, medians", api.tokensPerSecond / own.tokensPerSecond, ">=", 0.95);
  goal("first token added by the local API, medians", api.firstTokenMs - own.firstTokenMs, "<=", 5, "ms");
} finally {
  app.kill("SIGTERM");
  await new Promise((r) => { if (app.exitCode !== null) r(); else app.on("exit", r); });
  rmSync(tmp, { recursive: true, force: true });
}
