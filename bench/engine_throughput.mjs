#!/usr/bin/env node
// Tokens per second and time to first token of one greedy generation through
// the engine's HTTP API, next to the same generation on node-llama-cpp in this
// process. One rule: both sides do the same work in the same conditions, so
// the phases alternate round by round (direct, HTTP, direct, HTTP …) and load
// drifting on the machine hits both alike.
//
//   node bench/engine_throughput.mjs [--model FILE | --layers N --width N]
//        [--tokens N] [--rounds R] [--warmup W] [--threads T] [--ctx C]
//        [--engine LAUNCHER]
//
// --engine runs another tree's engine launcher (a baseline) on the HTTP side.
//
// Warm-up rounds (3 by default) are not counted; in them the engine runs two
// generations, so its JIT has run the library's per-token code as often as
// this process has, and a fresh engine is not timed against a warm library.
//
// Without --model a tiny random model is made; --layers/--width make it bigger
// so a token costs about what a small real model's does. Both sides: the same
// rendered prompt, context size, greedy sampling, stop strings and number of
// generated tokens; the HTTP side decodes the SSE stream as the app does
// (JSON per event), the direct side decodes each token to text and checks the
// stop strings. Time to first token counts from the request (or tokenising)
// to the first piece of text; tokens/s is over first to last token.
//
// Wall-clock figures move with the machine's load, so each phase also reads
// the kernel's per-thread run time (/proc/PID/task/*/schedstat): CPU time per
// token of the generating process (the engine, or this process when direct),
// the HTTP client's own CPU time, and how long the generating threads waited
// for a CPU at all.
//
// A third phase runs the engine's own chat code in this process on the direct
// side's context, writing into memory instead of a socket: the gap between it
// and direct is the engine's per-token work, the rest of the gap is HTTP.
//
// Each side generates on a context and sequence of its own, kept from round to
// round as the engine keeps its slot: every side reuses the same cached prefix
// of the last round's prompt and erases the same tail, so no side starts on a
// cleared cache the others do not get. The three phases run in each of their
// six orders in turn, so going first or after a given other phase (a warm CPU
// cache, a woken core) favours none of them. The first token's gap is taken
// per round (HTTP minus in process, the same round's minutes) and given as
// the median and the 95th percentile over the rounds.
//
// The engine's launcher runs node-llama-cpp's jobs on one libuv pool thread;
// this process runs itself again with the same pool, so the in-process side
// differs from the engine by the socket alone.

import { spawnSync } from "node:child_process";
import { request } from "node:http";
import { loadavg } from "node:os";
import { createRequire } from "node:module";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { GREEDY, http, readyEngine, tempDir } from "../engine/test/helpers.js";
import { makeTinyModel } from "../tools/tiny-model/make-tiny-model.mjs";
import { ChatCompletions } from "../engine/src/chat.js";
import { goal } from "./goal.mjs";
import { SlotPool } from "../engine/src/slots.js";
import { ChatTemplate } from "../engine/src/template.js";
import { longestTokenBytes, Tokenizer } from "../engine/src/tokenizer.js";

// The pool is made before this module runs, so only a new process gets one of this size.
const ENGINE_POOL = "1";
if (process.env.UV_THREADPOOL_SIZE !== ENGINE_POOL) {
  const again = spawnSync(process.execPath, [...process.execArgv, ...process.argv.slice(1)], {
    stdio: "inherit", env: { ...process.env, UV_THREADPOOL_SIZE: ENGINE_POOL },
  });
  process.exit(again.status ?? 1);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "engine", "package.json"));
const { getLlama, LlamaLogLevel } = await import(require.resolve("node-llama-cpp"));

const opts = { model: null, layers: 2, width: 64, tokens: 200, rounds: 24, warmup: 3, threads: 1, ctx: 4096, engine: null };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const v = process.argv[++i];
  const key = a.replace(/^--/, "");
  if (a === "--model" || a === "--engine") opts[key] = v;
  else if (a.startsWith("--") && key in opts) opts[key] = Number(v);
  else throw new Error(`unknown argument ${a}`);
}

const STOPS = GREEDY.stop;
const SAMPLING = { temperature: GREEDY.temperature, topK: GREEDY.top_k, topP: GREEDY.top_p, minP: GREEDY.min_p };
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
// The q-quantile, linear between neighbours.
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (s.length - 1) * q, lo = Math.floor(at);
  return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (at - lo);
};
const spread = (xs) => `quartiles ${quantile(xs, 0.25).toFixed(3)}–${quantile(xs, 0.75).toFixed(3)}, range ${Math.min(...xs).toFixed(3)}–${Math.max(...xs).toFixed(3)}`;
const load = () => loadavg().map((x) => x.toFixed(2)).join(" ");

// All CPUs' time so far from /proc/stat: busy, idle and stolen by the host.
function cpuTimes() {
  const [, user, nice, system, idle, iowait, irq, softirq, steal] = readFileSync("/proc/stat", "utf8").split("\n")[0].trim().split(/\s+/).map(Number);
  return { busy: user + nice + system + irq + softirq, idle: idle + iowait, steal };
}
function machineShare(a, b) {
  const busy = b.busy - a.busy, idle = b.idle - a.idle, steal = b.steal - a.steal, all = busy + idle + steal || 1;
  return `busy ${((100 * busy) / all).toFixed(0)}%, stolen by the host ${((100 * steal) / all).toFixed(0)}%`;
}

// Nanoseconds on a CPU and waiting for one, summed over a process's threads.
function schedstat(pid) {
  let run = 0, wait = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const [r, w] = readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ").map(Number);
      run += r; wait += w;
    } catch { /* the thread ended meanwhile */ }
  }
  return { run, wait };
}
const since = (a, b) => ({ run: b.run - a.run, wait: b.wait - a.wait });

const tmp = tempDir();
let model = opts.model;
if (!model) {
  model = path.join(tmp.dir, `chat-l${opts.layers}-w${opts.width}.gguf`);
  writeFileSync(model, makeTinyModel({ kind: "chat", layers: opts.layers, width: opts.width }));
}

// One streamed completion over a fresh connection, decoded event by event.
function viaHttp(e, content) {
  const payload = JSON.stringify({ stream: true, messages: [{ role: "user", content }], ...GREEDY, max_tokens: opts.tokens });
  return new Promise((resolve, reject) => {
    const s0 = schedstat(e.child.pid);
    const t0 = performance.now();
    let toFirst = null;
    let first = null, last = null, text = "", usage = null, timings = null, buffer = "";
    const req = request({
      host: "127.0.0.1", port: e.target.port, method: "POST", path: "/v1/chat/completions",
      headers: { Authorization: `Bearer ${e.key}`, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload), Connection: "close" },
    }, (res) => {
      res.setEncoding("utf8");
      res.on("data", (piece) => {
        buffer += piece;
        let at;
        while ((at = buffer.indexOf("\n\n")) !== -1) {
          const data = buffer.slice(6, at); // one "data: " line per event
          buffer = buffer.slice(at + 2);
          if (data === "[DONE]") continue;
          const chunk = JSON.parse(data);
          const delta = chunk.choices?.[0]?.delta?.content;
          if (delta) {
            last = performance.now();
            if (first === null) { first = last; toFirst = since(s0, schedstat(e.child.pid)); }
            text += delta;
          }
          if (chunk.usage) usage = chunk.usage;
          if (chunk.timings) timings = chunk.timings;
        }
      });
      res.on("end", () => resolve({ t0, first, last, text, n: usage?.completion_tokens ?? 0, promptMs: timings?.prompt_ms ?? NaN, toFirst }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(payload);
  });
}

// The engine's chat code without HTTP: writes are timed as they happen and
// decoded afterwards, so the decoding costs the generation nothing.
async function inProcess(chat, content) {
  const writes = [];
  let toFirst = null;
  const res = {
    writeHead() {},
    write(text) {
      writes.push([performance.now(), text]);
      if (toFirst === null && text.includes('"delta":{"content":')) toFirst = since(s0, schedstat(process.pid));
      return true;
    },
  };
  const s0 = schedstat(process.pid);
  const t0 = performance.now();
  await chat.stream({ stream: true, messages: [{ role: "user", content }], ...GREEDY, max_tokens: opts.tokens }, res, () => false);
  let first = null, last = null, text = "", n = 0, promptMs = NaN;
  for (const [at, written] of writes) {
    for (const event of written.split("\n\n")) {
      const data = event.slice(6);
      if (!data || data === "[DONE]") continue;
      const chunk = JSON.parse(data);
      const delta = chunk.choices?.[0]?.delta?.content;
      if (delta) { last = at; first ??= at; text += delta; }
      if (chunk.usage) n = chunk.usage.completion_tokens;
      if (chunk.timings) promptMs = chunk.timings.prompt_ms;
    }
  }
  return { t0, first, last, text, n, promptMs, toFirst };
}

// The same generation on the library: the engine's slot does this work, minus HTTP.
async function direct(lib, prompt) {
  const { model: m, seq } = lib;
  const t0 = performance.now();
  const tokens = m.tokenize(prompt, true);
  // Keep the cached prefix as the engine's slot does.
  const cached = Math.min(seq.compareContextTokens(tokens).firstDifferentIndex, tokens.length - 1);
  if (seq.nextTokenIndex > cached) await seq.eraseContextTokenRanges([{ start: cached, end: seq.nextTokenIndex }]);
  let first = null, last = null, text = "", n = 0;
  const done = [];
  const longestStop = Math.max(...STOPS.map((s) => s.length));
  for await (const token of seq.evaluate(tokens.slice(cached), SAMPLING)) {
    const piece = m.detokenize([token], true, done.slice(-8));
    done.push(token);
    last = performance.now();
    if (first === null) first = last;
    text += piece;
    n++;
    const tail = text.slice(-(piece.length + longestStop));
    if (STOPS.some((s) => tail.includes(s))) break;
    if (n >= opts.tokens) break;
  }
  return { t0, first, last, text, n };
}

// firstRun/firstWait: the generating process's CPU time and wait for a CPU
// from the request to the first token, which split a first token's wall time
// into work and the machine's queue.
const measure = (r, gen, client = null) => ({
  ttft: r.first - r.t0, firstRun: (r.toFirst?.run ?? NaN) / 1e6, firstWait: (r.toFirst?.wait ?? NaN) / 1e6, promptMs: r.promptMs ?? NaN, tps: ((r.n - 1) * 1000) / (r.last - r.first), n: r.n, text: r.text,
  cpu: gen.run / 1000 / r.n, wait: gen.wait / 1000 / r.n, client: client ? client.run / 1000 / r.n : 0,
});

const engine = await readyEngine({ model, ctx: opts.ctx, extra: ["-t", String(opts.threads)], launcher: opts.engine ?? undefined });
const enginePool = /(?:^|\0)UV_THREADPOOL_SIZE=(\d+)/.exec(readFileSync(`/proc/${engine.child.pid}/environ`, "latin1"))?.[1] ?? 4;
const llama = await getLlama({ build: "never", gpu: false, usePrebuiltBinaries: true, skipDownload: true, progressLogs: false, maxThreads: 0, logLevel: LlamaLogLevel.warn });
const libModel = await llama.loadModel({ modelPath: model, gpuLayers: 0 });
// As the engine makes its context: one sequence, the same size and threads.
const newContext = () => libModel.createContext({
  contextSize: opts.ctx, sequences: 1, threads: opts.threads, flashAttention: false, failedCreationRemedy: false, ignoreMemorySafetyChecks: true,
});
const contexts = [await newContext(), await newContext()];
const lib = { model: libModel, seq: contexts[0].getSequence() };
const tokenizer = new Tokenizer(model);
await tokenizer.ready;
tokenizer.useInline(libModel);
const local = new ChatCompletions({
  llama, model: libModel, pool: new SlotPool([contexts[1].getSequence()]), template: new ChatTemplate(libModel),
  tokenizer, tokenBytes: longestTokenBytes(libModel),
  modelName: path.basename(model), fingerprint: "bench", reasoningFormat: "deepseek",
});

const ORDERS = ["dhl", "dlh", "hdl", "hld", "ldh", "lhd"];
const rows = [];
const loadBefore = load();
const cpuBefore = cpuTimes();
try {
  for (let r = 0; r < opts.warmup + opts.rounds; r++) {
    // A different first word each round, so neither side reuses the last round's cache.
    const content = `${r} Write a long story about a lighthouse keeper and the sea.`;
    const rendered = await http(engine.target, "POST", "/apply-template", { key: engine.key, body: { messages: [{ role: "user", content }] } });
    // This process runs the library's per-token code twice a round (direct and
    // in process), the engine once: a second generation per warm-up round
    // brings the engine's JIT as far before the figures count.
    if (r < opts.warmup) await viaHttp(engine, `${content} Again.`);
    const phases = {
      d: async () => {
        const s0 = schedstat(process.pid);
        const dr = await direct(lib, rendered.json.prompt);
        return measure(dr, since(s0, schedstat(process.pid)));
      },
      h: async () => {
        const s0 = schedstat(process.pid);
        const e0 = schedstat(engine.child.pid);
        const hr = await viaHttp(engine, content);
        return measure(hr, since(e0, schedstat(engine.child.pid)), since(s0, schedstat(process.pid)));
      },
      l: async () => {
        const s0 = schedstat(process.pid);
        const lr = await inProcess(local, content);
        return measure(lr, since(s0, schedstat(process.pid)));
      },
    };
    const got = {};
    for (const p of ORDERS[r % ORDERS.length]) got[p] = await phases[p]();
    const { d, h, l } = got;
    if (d.n !== h.n || d.n !== l.n) throw new Error(`round ${r}: ${d.n} tokens directly, ${h.n} through HTTP, ${l.n} in process`);
    process.stderr.write(`${r < opts.warmup ? "warm-up" : "round"} ${r < opts.warmup ? r + 1 : r + 1 - opts.warmup}: ${h.tps.toFixed(1)} tok/s over HTTP, ${d.tps.toFixed(1)} direct\r`);
    if (r < opts.warmup) continue;
    rows.push({ round: rows.length + 1, d, h, l, same: d.text === h.text && d.text === l.text });
  }
} finally {
  await engine.stop();
  for (const c of contexts) await c.dispose();
  await libModel.dispose();
  tmp.remove();
}

const f = (x, w, p = 1) => x.toFixed(p).padStart(w);
const med = (pick) => median(rows.map(pick));
console.log(`model ${path.basename(model)}, engine ${opts.engine ?? "of this tree"}, ${opts.tokens} tokens, ${opts.rounds} rounds after ${opts.warmup} warm-up, ${opts.threads} thread(s), context ${opts.ctx}; libuv pool threads: direct ${process.env.UV_THREADPOOL_SIZE ?? 4}, engine ${enginePool}`);
console.log(`load average before ${loadBefore}, after ${load()}; all CPUs during the run: ${machineShare(cpuBefore, cpuTimes())}`);
console.log("        ---------- tok/s ----------   -- ttft (ms) --   --- CPU us/token ---   CPU wait us/token");
console.log("round    direct      http   ratio    direct    http   direct  engine client   direct  engine   same text");
const line = (label, d, h, ratio, same) => console.log(`${label.padEnd(6)} ${f(d.tps, 8)}  ${f(h.tps, 8)}  ${f(ratio, 6, 3)}  ${f(d.ttft, 8, 2)} ${f(h.ttft, 7, 2)}  ${f(d.cpu, 7)} ${f(h.cpu, 7)} ${f(h.client, 6)}  ${f(d.wait, 7)} ${f(h.wait, 7)}   ${same}`);
for (const { round, d, h, same } of rows) line(String(round), d, h, h.tps / d.tps, same ? "yes" : "NO");
const keys = ["tps", "ttft", "cpu", "wait", "client"];
const mD = Object.fromEntries(keys.map((k) => [k, med((x) => x.d[k])]));
const mH = Object.fromEntries(keys.map((k) => [k, med((x) => x.h[k])]));
line("median", mD, mH, mH.tps / mD.tps, "");
console.log(`throughput ratio http/direct: ${(mH.tps / mD.tps).toFixed(3)} (median of per-round ratios ${med((x) => x.h.tps / x.d.tps).toFixed(3)}, ${spread(rows.map((x) => x.h.tps / x.d.tps))}; best round each side ${(Math.max(...rows.map((x) => x.h.tps)) / Math.max(...rows.map((x) => x.d.tps))).toFixed(3)})`);
const mL = Object.fromEntries(keys.map((k) => [k, med((x) => x.l[k])]));
console.log(`engine code in process, no HTTP: ${mL.tps.toFixed(1)} tok/s, ratio to direct ${(mL.tps / mD.tps).toFixed(3)} (median of per-round ratios ${med((x) => x.l.tps / x.d.tps).toFixed(3)}), ttft ${mL.ttft.toFixed(2)} ms, CPU ${mL.cpu.toFixed(1)} us/token`);
console.log(`http/engine code in process: median of per-round ratios ${med((x) => x.h.tps / x.l.tps).toFixed(3)} (${spread(rows.map((x) => x.h.tps / x.l.tps))}); ttft over in process ${(mH.ttft - mL.ttft).toFixed(2)} ms`);
// The engine's own prompt time (evaluation to the first sampled token) splits
// the first token's gap into the model's work and everything around it.
const around = (x) => x.ttft - x.promptMs;
console.log(`first token around the prompt's evaluation: over HTTP ${med((x) => around(x.h)).toFixed(2)} ms, in process ${med((x) => around(x.l)).toFixed(2)} ms; the evaluation itself: over HTTP ${med((x) => x.h.promptMs).toFixed(2)} ms, in process ${med((x) => x.l.promptMs).toFixed(2)} ms`);
const gaps = rows.map((x) => x.h.ttft - x.l.ttft);
console.log(`first token, median and 95th percentile over the rounds: over HTTP ${med((x) => x.h.ttft).toFixed(2)} and ${quantile(rows.map((x) => x.h.ttft), 0.95).toFixed(2)} ms, in process ${mL.ttft.toFixed(2)} and ${quantile(rows.map((x) => x.l.ttft), 0.95).toFixed(2)} ms; the round's gap ${median(gaps).toFixed(2)} and ${quantile(gaps, 0.95).toFixed(2)} ms (${spread(gaps)})`);
console.log(`first token's CPU time and wait for a CPU, medians: over HTTP (the engine) ${med((x) => x.h.firstRun).toFixed(2)} and ${med((x) => x.h.firstWait).toFixed(2)} ms, in process ${med((x) => x.l.firstRun).toFixed(2)} and ${med((x) => x.l.firstWait).toFixed(2)} ms; the round's gap in CPU time ${med((x) => x.h.firstRun - x.l.firstRun).toFixed(2)} ms, in wait ${med((x) => x.h.firstWait - x.l.firstWait).toFixed(2)} ms`);
goal("first token over HTTP minus in process, median of the rounds", median(gaps), "<=", 5, "ms");
console.log(`wall time per token over direct: ${((1e6 / mH.tps) - (1e6 / mD.tps)).toFixed(1)} us; engine CPU per token over direct: ${(mH.cpu - mD.cpu).toFixed(1)} us; time to first token over direct: ${(mH.ttft - mD.ttft).toFixed(2)} ms`);
