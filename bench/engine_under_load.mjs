#!/usr/bin/env node
// A turn's speed on a busy machine: tokens per second of one greedy
// generation through the engine's HTTP API with the engine's own thread
// choice (no -t, as the app starts it on a machine of five or more alike
// cores) and with each fixed thread count of --fixed, first on the machine
// as it is, then with --busy spinning processes beside it. Printed: each
// side's median, and per phase the own choice over the best fixed count
// (goal at least 0.9).
//
//   node bench/engine_under_load.mjs [--layers N --width N] [--rounds R]
//        [--seconds S] [--tokens N] [--busy N] [--fixed 1,2,4,8]
//        [--engine LAUNCHER] [--baseline LAUNCHER]
//
// --engine runs another tree's engine launcher the same way; --baseline sets
// another tree's own choice beside this one's in the same rounds, so both
// are judged against the same fixed counts.
//
// The busy processes are plain spinning loops that end on their own after a
// deadline (the run's expected length plus a margin), so a killed bench
// leaves no load behind. A round streams for at most --seconds (5 by
// default) and counts the tokens that arrived: a collapsed engine still ends
// its round in time. --tokens (3000) lets the tiny model too stream for
// seconds: a round of a few hundred tokens lasted a fraction of a second,
// and one stall of the shared machine decided it. After each round the
// bench waits until that engine has stopped using the CPU (a cut-off round's
// last token, and ggml's workers spinning after it, would otherwise land on
// the next engine's round), and each pass runs the engines in a new order,
// so no engine always follows the same one.

import { spawn } from "node:child_process";
import { loadavg, availableParallelism } from "node:os";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { GREEDY, chatStream, freePort, startEngine, tempDir, waitReady } from "../engine/test/helpers.js";
import { processTicks } from "../engine/src/free-cores.js";
import { goal } from "./goal.mjs";
import { makeTinyModel } from "../tools/tiny-model/make-tiny-model.mjs";

const opts = { layers: 2, width: 64, rounds: 5, seconds: 5, tokens: 3000, busy: availableParallelism(), fixed: [1, 2, 4, 8], engine: null, baseline: null };
for (let i = 2; i < process.argv.length; i++) {
  const key = process.argv[i].replace(/^--/, "");
  if (!(key in opts)) throw new Error(`unknown argument ${process.argv[i]}`);
  const value = process.argv[++i];
  if (key === "engine" || key === "baseline") opts[key] = value;
  else if (key === "fixed") opts.fixed = value.split(",").map(Number);
  else opts[key] = Number(value);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const load = () => loadavg().map((x) => x.toFixed(2)).join(" ");

// The machine's busy share over an interval, from /proc/stat's first line.
function cpuTimes() {
  const [, user, nice, system, idle, iowait, irq, softirq, steal] = readFileSync("/proc/stat", "utf8").split("\n")[0].trim().split(/\s+/).map(Number);
  return { busy: user + nice + system + irq + softirq + steal, all: user + nice + system + idle + iowait + irq + softirq + steal };
}
const busyShare = (a, b) => `${((100 * (b.busy - a.busy)) / (b.all - a.all || 1)).toFixed(0)}%`;

const tmp = tempDir();
const model = path.join(tmp.dir, `chat-l${opts.layers}-w${opts.width}.gguf`);
writeFileSync(model, makeTinyModel({ kind: "chat", layers: opts.layers, width: opts.width }));

async function engine(extra, launcher = opts.engine) {
  const port = await freePort();
  const key = "bench-key";
  const e = startEngine(["--host", "127.0.0.1", "--port", String(port), "--api-key", key, "-m", model, "-c", "4096",
    "-fa", "off", "-ctk", "f16", "-ctv", "f16", "-np", "1", "--reasoning-format", "deepseek", "--jinja", ...extra], {}, launcher);
  await waitReady({ port }, key, e);
  return { ...e, target: { port }, key };
}

// Tokens per second over one streamed reply, cut off after --seconds.
async function round(e, r) {
  const messages = [{ role: "user", content: `${r} Write a long story about a lighthouse keeper and the sea.` }];
  const t0 = performance.now();
  let first = null, last = null, n = 0;
  await chatStream(e.target, e.key, { messages, ...GREEDY, max_tokens: opts.tokens }, {
    onChunk: (chunk) => {
      if (chunk.choices?.[0]?.delta?.content) {
        last = performance.now();
        first ??= last;
        n++;
      }
      return performance.now() - t0 < opts.seconds * 1000;
    },
  });
  return n > 1 ? ((n - 1) * 1000) / (last - first) : 0;
}

// Resolves once the process has used no CPU tick for 100 ms (at most 5 s).
async function idle(pid) {
  const ticks = () => processTicks(readFileSync(`/proc/${pid}/stat`, "utf8"));
  const end = performance.now() + 5000;
  for (let last = ticks(); performance.now() < end;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const now = ticks();
    if (now === last) return;
    last = now;
  }
}

// The engines' order in pass r: a shuffle seeded by r, the same every run.
function passOrder(n, r) {
  let seed = r + 1;
  const next = () => {
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = Math.imul(seed ^ (seed >>> 15), seed | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
  const order = Array.from({ length: n }, (_, i) => i);
  for (let i = n - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  return order;
}

async function phase(engines, label) {
  const rates = engines.map(() => []);
  const before = cpuTimes();
  for (let r = 0; r < opts.rounds; r++) {
    // Alternate, so drifting load hits every side alike, in an order
    // shuffled each pass: in a fixed rotation each engine would always
    // follow the same one, and the first the 8-thread engine's tail.
    for (const i of passOrder(engines.length, r)) {
      rates[i].push(await round(engines[i].e, `${label} ${r} ${i}`));
      await idle(engines[i].e.child.pid);
    }
  }
  const figures = engines.map((x, i) => ({ name: x.name, median: median(rates[i]), rates: rates[i] }));
  console.log(`${label}: load average ${load()}, all CPUs busy ${busyShare(before, cpuTimes())}`);
  for (const f of figures) console.log(`  ${f.name.padEnd(22)} median ${f.median.toFixed(1).padStart(7)} tok/s  (${f.rates.map((x) => x.toFixed(1)).join(" ")})`);
  return figures;
}

// Spinning processes that stop themselves at a deadline.
function busyLoad(count, seconds) {
  const code = `const end = Date.now() + ${Math.ceil(seconds * 1000)}; let x = 0; while (Date.now() < end) x++;`;
  const children = [];
  for (let i = 0; i < count; i++) children.push(spawn(process.execPath, ["-e", code], { stdio: "ignore" }));
  return {
    stop: () => Promise.all(children.map((c) => new Promise((resolve) => {
      if (c.exitCode !== null || c.signalCode !== null) return resolve();
      c.on("exit", resolve);
      c.kill("SIGKILL");
    }))),
  };
}

const engines = [];
try {
  engines.push({ name: "engine's own choice", e: await engine([]) });
  if (opts.baseline) engines.push({ name: "baseline's own choice", e: await engine([], opts.baseline) });
  const own = engines.length;
  for (const t of opts.fixed) engines.push({ name: `${t} thread${t === 1 ? "" : "s"} (-t ${t})`, e: await engine(["-t", String(t)]) });
  for (const x of engines) await round(x.e, "warm-up");
  console.log(`model ${path.basename(model)}, engine ${opts.engine ?? "of this tree"}${opts.baseline ? `, baseline ${opts.baseline}` : ""}, ${opts.rounds} rounds of at most ${opts.seconds} s, ${availableParallelism()} CPUs, ${opts.busy} busy processes when loaded`);
  const quiet = await phase(engines, "as the machine is");
  // Long enough for the slowest phase: every round cut off and followed by
  // the longest wait for its engine to go idle (5 s).
  const busy = busyLoad(opts.busy, opts.rounds * engines.length * (opts.seconds + 6) + 30);
  let loaded;
  try {
    // Let the scheduler and the engine see the load before timing.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    loaded = await phase(engines, `with ${opts.busy} busy processes`);
  } finally {
    await busy.stop();
  }
  for (let i = 0; i < engines.length; i++) console.log(`${engines[i].name}: loaded/quiet ${(loaded[i].median / quiet[i].median).toFixed(3)}`);
  // The best fixed count by its median; the figure is the median over the
  // passes of the own choice's rate over that count's in the same pass, so
  // load drifting from pass to pass cancels out.
  for (const [label, figures] of [["as the machine is", quiet], [`with ${opts.busy} busy processes`, loaded]]) {
    const best = figures.slice(own).reduce((a, b) => (b.median > a.median ? b : a));
    // The baseline's figure first, so this tree's verdict ends the block.
    for (let i = own - 1; i >= 0; i--) {
      const ratios = figures[i].rates.map((x, r) => x / best.rates[r]);
      console.log(`${label}: ${figures[i].name} over ${best.name}, ratio of medians ${(figures[i].median / best.median).toFixed(3)}, per pass ${ratios.map((x) => x.toFixed(2)).join(" ")}`);
      goal(`${figures[i].name} / best fixed (${best.name}), ${label}, median of the passes`, median(ratios), ">=", 0.9);
    }
  }
} finally {
  for (const x of engines) await x.e.stop();
  tmp.remove();
}
