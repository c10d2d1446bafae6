#!/usr/bin/env node
// The first token of a turn with one 512 x 512 picture through the engine's
// HTTP API, next to llama.cpp's own multimodal command-line tool built from the
// same source on the same model, picture, prompt and thread count, in the same
// run. Goal: the engine within 1.1 times the tool. The picture's encode time is
// printed beside each, and both beside the ratio.
//
//   node bench/vision_first_token.mjs [--rounds R] [--threads T] [--native | --cli FILE]
//
// The tool runs on the engine's own prebuilt llama and ggml libraries
// (engine/vision/build.sh --cli), so the two differ by the engine's work
// alone; --native times the tool of the source's own build of every library
// instead (built for this machine's CPU, build.sh --cli-native), which also
// shows what the prebuilt libraries cost.
//
// The model is a random one the tiny-model maker makes at a size whose picture
// and prompt cost about what a small real model's do: a 224 x 224 projector of
// 256 patches and seven blocks, and an eight-block chat model 512 wide.
//
// The tool runs without polling (--poll 0) on cores of its own: the idlest
// `threads` CPUs this process may use, chosen afresh before each run. Left to
// its default, its thread pool spins while the picture is encoded, and the
// bench measured that spinning (an encode four to six times the engine's)
// more than the tool's own work.
//
// Each round has a picture of its own, so neither side finds it cached, and
// the sides take turns going first. The engine's first token counts from the
// request to the first piece of text (base64 and picture decoding, the
// template, encoding and evaluation included); the tool's from its last line
// before it reads the picture file to the first piece of text it prints, with
// its model already loaded.

import { spawn, spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { allowedCpus } from "../engine/src/free-cores.js";
import { chatStream, png, readyEngine, tempDir } from "../engine/test/helpers.js";
import { makeTinyModel, makeTinyProjector, projectorPath } from "../tools/tiny-model/make-tiny-model.mjs";
import { goal } from "./goal.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const rounds = Number(opt("--rounds", 7));
const threads = Number(opt("--threads", 4));
const PROMPT = "What is in this picture? Answer in one word.";

function cliPath() {
  const given = opt("--cli", null);
  if (given) return given;
  const flag = args.includes("--native") ? "--cli-native" : "--cli";
  const r = spawnSync(path.join(here, "..", "engine", "vision", "build.sh"), [flag], { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] });
  if (r.status !== 0) throw new Error("the command-line tool did not build");
  return r.stdout.trim().split("\n").at(-1);
}

// Each CPU's busy and total ticks, from /proc/stat.
function cpuTicks() {
  const out = new Map();
  for (const line of readFileSync("/proc/stat", "utf8").split("\n")) {
    const m = /^cpu(\d+)\s+(.*)$/.exec(line);
    if (!m) continue;
    const [user, nice, system, idle, iowait, irq, softirq, steal] = m[2].trim().split(/\s+/).map(Number);
    const busy = user + nice + system + irq + softirq + steal;
    out.set(Number(m[1]), { busy, all: busy + idle + iowait });
  }
  return out;
}

// The `count` CPUs this process may use that were idlest over the last 200 ms.
async function idlestCpus(count) {
  const allowed = allowedCpus(readFileSync("/proc/self/status", "utf8"));
  const before = cpuTicks();
  await new Promise((r) => setTimeout(r, 200));
  const after = cpuTicks();
  const load = [...after.entries()]
    .filter(([cpu]) => !allowed || allowed.has(cpu))
    .map(([cpu, t]) => {
      const b = before.get(cpu) ?? { busy: 0, all: 0 };
      return { cpu, busy: (t.busy - b.busy) / Math.max(1, t.all - b.all) };
    })
    .sort((x, y) => x.busy - y.busy);
  return load.slice(0, count).map((c) => c.cpu);
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// One run of the tool: ms from its last line before the picture to its first text.
async function cliRound(cli, model, mmproj, picture) {
  const cpus = await idlestCpus(threads);
  return new Promise((resolve, reject) => {
    const child = spawn("taskset", ["-c", cpus.join(","), cli, "-m", model, "--mmproj", mmproj, "--image", picture, "-p", PROMPT,
      "-n", "2", "--temp", "0", "-t", String(threads), "--poll", "0", "-c", "2048"], { stdio: ["ignore", "pipe", "pipe"] });
    let err = "", lastLine = null, first = null, encode = null;
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text) => {
      const now = performance.now();
      err += text;
      // The notice it prints just before it reads the picture file.
      if (first === null && /please use the standard/.test(text)) lastLine = now;
      const m = /encoding done in (\d+) ms/.exec(err);
      if (m) encode = Number(m[1]);
    });
    child.stdout.on("data", (b) => { if (first === null && b.toString().trim().length > 0) first = performance.now(); });
    child.on("error", reject);
    child.on("exit", (code) => {
      if (code !== 0 || lastLine === null || first === null) reject(new Error(`the tool failed (${code}): ${err.slice(-2000)}`));
      else resolve({ ms: first - lastLine, encode });
    });
  });
}

async function engineRound(e, picture) {
  const url = `data:image/png;base64,${picture.toString("base64")}`;
  const t0 = performance.now();
  let first = null;
  const before = e.out.stderr.length;
  const r = await chatStream(e.target, e.key, {
    temperature: 0, max_tokens: 2,
    messages: [{ role: "user", content: [{ type: "image_url", image_url: { url } }, { type: "text", text: PROMPT }] }],
  }, { onChunk: (c) => { if (first === null && c.choices?.[0]?.delta?.content) first = performance.now(); } });
  if (r.status !== 200 || first === null) throw new Error(`the engine failed: ${r.raw.slice(0, 500)}`);
  const m = /image slice encoded in (\d+) ms/.exec(e.out.stderr.slice(before));
  return { ms: first - t0, encode: m ? Number(m[1]) : null };
}

const cli = cliPath();
const tmp = tempDir();
try {
  const model = path.join(tmp.dir, "bench-vision.gguf");
  writeFileSync(model, makeTinyModel({ kind: "vision", layers: 8, width: 512 }));
  const mmproj = projectorPath(model);
  writeFileSync(mmproj, makeTinyProjector({ textWidth: 512, imageSize: 224, patch: 14, width: 384, layers: 7 }));
  const e = await readyEngine({ model, ctx: 2048, extra: ["--mmproj", mmproj, "-t", String(threads)] });
  try {
    const engine = [], tool = [];
    // One round of each, untimed, warms both.
    for (let round = -1; round < rounds; round++) {
      const bytes = png(512, 512, (x, y) => [(x * 7 + y * 3 + round * 11) & 255, (x * y + round) & 255, (x + y * round) & 255]);
      const file = path.join(tmp.dir, `picture-${round + 1}.png`);
      writeFileSync(file, bytes);
      const sides = [() => engineRound(e, bytes), () => cliRound(cli, model, mmproj, file)];
      if (round % 2 !== 0) sides.reverse();
      const got = [];
      for (const side of sides) got.push(await side());
      if (round % 2 !== 0) got.reverse();
      if (round < 0) continue;
      engine.push(got[0]);
      tool.push(got[1]);
    }
    const eMs = median(engine.map((r) => r.ms)), tMs = median(tool.map((r) => r.ms));
    const eEncode = median(engine.map((r) => r.encode)), tEncode = median(tool.map((r) => r.encode));
    console.log(`rounds: ${rounds}, threads: ${threads}, picture 512 x 512 PNG, tool: ${path.basename(path.dirname(cli))}/${path.basename(cli)} --poll 0 on its own cores`);
    console.log(`engine over HTTP: first token ${eMs.toFixed(1)} ms (median), picture encoded in ${eEncode} ms`);
    console.log(`command-line tool: first token ${tMs.toFixed(1)} ms (median), picture encoded in ${tEncode} ms`);
    goal(`engine first token / tool first token (encodes: engine ${eEncode} ms, tool ${tEncode} ms)`, eMs / tMs, "<=", 1.1, "x");
  } finally {
    await e.stop();
  }
} finally {
  tmp.remove();
}
