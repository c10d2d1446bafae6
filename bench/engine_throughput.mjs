#!/usr/bin/env node
// Tokens per second and time to first token of one greedy generation through
// the engine's HTTP API, next to the same generation run on node-llama-cpp
// directly in this process, and the ratio of the two.
//
//   node bench/engine_throughput.mjs [--model FILE] [--tokens N] [--runs R] [--threads T]
//
// Without --model a tiny random model is made (its speed says little about a
// real model, but the ratio still shows the engine's own overhead).

import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { GREEDY, chatStream, collect, readyEngine, tempDir, writeModel } from "../engine/test/helpers.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "engine", "package.json"));
const { getLlama, LlamaLogLevel } = await import(require.resolve("node-llama-cpp"));

const opts = { model: null, tokens: 200, runs: 5, threads: 1 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const v = process.argv[++i];
  if (a === "--model") opts.model = v;
  else if (a === "--tokens") opts.tokens = Number(v);
  else if (a === "--runs") opts.runs = Number(v);
  else if (a === "--threads") opts.threads = Number(v);
  else throw new Error(`unknown argument ${a}`);
}

const tmp = tempDir();
const model = opts.model ?? writeModel(tmp.dir, "chat");
const messages = [{ role: "user", content: "Write a long story about a lighthouse keeper and the sea." }];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function viaEngine() {
  const e = await readyEngine({ model, ctx: 4096, extra: ["-t", String(opts.threads)] });
  const ttft = [], tps = [];
  let prompt = "";
  try {
    prompt = (await (await fetch(`http://127.0.0.1:${e.target.port}/apply-template`, {
      method: "POST", headers: { Authorization: `Bearer ${e.key}`, "Content-Type": "application/json" }, body: JSON.stringify({ messages }),
    })).json()).prompt;
    for (let r = 0; r <= opts.runs; r++) {
      // A different first word each run so no run reuses the last one's cache.
      const body = { messages: [{ role: "user", content: `${r} ${messages[0].content}` }], ...GREEDY, max_tokens: opts.tokens };
      const t0 = performance.now();
      let first = null;
      const res = await chatStream(e.target, e.key, body, { onChunk: (c) => { if (first === null && c.choices?.[0]?.delta?.content) first = performance.now(); } });
      const end = performance.now();
      const n = collect(res.chunks).usage.completion_tokens;
      if (r === 0) continue; // warm-up
      ttft.push(first - t0);
      tps.push(((n - 1) * 1000) / (end - first));
    }
  } finally {
    await e.stop();
  }
  return { ttft: median(ttft), tps: median(tps), prompt };
}

async function direct(promptOf) {
  const llama = await getLlama({ build: "never", gpu: false, maxThreads: 0, logLevel: LlamaLogLevel.error });
  const m = await llama.loadModel({ modelPath: model, gpuLayers: 0 });
  const ctx = await m.createContext({ contextSize: 4096, sequences: 1, threads: opts.threads, flashAttention: false, ignoreMemorySafetyChecks: true });
  const seq = ctx.getSequence();
  const ttft = [], tps = [];
  for (let r = 0; r <= opts.runs; r++) {
    await seq.clearHistory();
    const t0 = performance.now();
    const tokens = m.tokenize(promptOf(r), true);
    let first = null, n = 0;
    for await (const token of seq.evaluate(tokens, { temperature: 0, topK: 40, topP: 0.95, minP: 0.05 })) {
      m.detokenize([token], true);
      if (first === null) first = performance.now();
      if (++n >= opts.tokens) break;
    }
    const end = performance.now();
    if (r === 0) continue;
    ttft.push(first - t0);
    tps.push(((n - 1) * 1000) / (end - first));
  }
  await ctx.dispose();
  await m.dispose();
  return { ttft: median(ttft), tps: median(tps) };
}

try {
  const http = await viaEngine();
  // The direct run renders the same prompt text the engine rendered.
  const promptOf = (r) => http.prompt.replace(messages[0].content, `${r} ${messages[0].content}`);
  const lib = await direct(promptOf);
  const row = (name, x) => `${name.padEnd(16)} ${x.tps.toFixed(1).padStart(8)} tok/s   ttft ${x.ttft.toFixed(1).padStart(7)} ms`;
  console.log(`model ${path.basename(model)}, ${opts.tokens} tokens, median of ${opts.runs} runs, ${opts.threads} thread(s)`);
  console.log(row("engine (HTTP)", http));
  console.log(row("node-llama-cpp", lib));
  console.log(`throughput ratio engine/direct: ${(http.tps / lib.tps).toFixed(3)}   ttft ratio direct/engine: ${(lib.ttft / http.ttft).toFixed(3)}`);
} finally {
  tmp.remove();
}
