#!/usr/bin/env node
// A Stop of a 64 MB chat request (one picture's base64) that comes while the
// engine reads it, next to another engine (--baseline LAUNCHER, an older
// tree's engine/tolvar-engine) in the same run. For each: the time from the
// Stop to another chat's answer sent with it, and the engine's serving thread
// CPU in that time; the serving thread's CPU on the same body unstopped,
// from its last byte to its answer; and the engine's peak memory on a
// request of two 49-megapixel pictures of 24 MB each. Goal: the Stop
// answered within 100 ms of the serving thread. Run it on one core
// (taskset -c N node bench/engine_large_body.mjs), as the engine then has
// no other core to hide its work on.
//
//   node bench/engine_large_body.mjs [--rounds R] [--baseline LAUNCHER]

import { readFileSync, writeFileSync } from "node:fs";
import { chatStream, commentedJpeg, ENGINE, GREEDY, mainThreadMs, posted, readyEngine, tempDir, working, writeVisionModel } from "../engine/test/helpers.js";
import { goal } from "./goal.mjs";

const args = process.argv.slice(2);
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const rounds = Number(opt("--rounds", 5));
const baseline = opt("--baseline", null);

const dataUrl = (bytes) => `data:image/jpeg;base64,${bytes.toString("base64")}`;
const ask = (pictures, text) => Buffer.from(JSON.stringify({
  ...GREEDY, stream: true, max_tokens: 2,
  messages: [{ role: "user", content: [...pictures.map((url) => ({ type: "image_url", image_url: { url } })), { type: "text", text }] }],
}));
const small = { ...GREEDY, max_tokens: 2, messages: [{ role: "user", content: "beside?" }] };
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kb = (e, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${e.child.pid}/status`, "latin1"))[1]);

async function measure(launcher) {
  const tmp = tempDir();
  const { model, mmproj } = writeVisionModel(tmp.dir);
  const e = await readyEngine({ model, parallel: 2, extra: ["--mmproj", mmproj, "--picture-timeout-ms", "120000"], launcher });
  try {
    // Two 49-megapixel pictures of 24 MB each in one request, the first
    // request of the engine: its peak above what it held before.
    writeFileSync(`/proc/${e.child.pid}/clear_refs`, "5");
    const rss0 = kb(e, "VmRSS");
    const two = ask([0, 1].map((i) => dataUrl(Buffer.concat([commentedJpeg(23_900_000, { width: 7000, height: 7000 }), Buffer.from([i])]))), "Two?");
    const r = await chatStream(e.target, e.key, JSON.parse(two.toString()));
    if (r.status !== 200) throw new Error(`two pictures were not answered: ${r.raw.slice(0, 300)}`);
    const peakMb = (kb(e, "VmHWM") - rss0) / 1000;
    const stopMs = [], stopMain = [], wholeMain = [];
    for (let r = 0; r < rounds; r++) {
      const body = ask([dataUrl(Buffer.concat([commentedJpeg(47_900_000), Buffer.from([r])]))], `Stopped ${r}?`);
      const req = await posted(e, "/v1/chat/completions", body);
      await working(e, 60);
      const main0 = mainThreadMs(e);
      const t0 = performance.now();
      req.destroy();
      const other = await chatStream(e.target, e.key, small);
      if (other.status !== 200) throw new Error(`the chat beside was not answered: ${other.raw.slice(0, 300)}`);
      stopMs.push(performance.now() - t0);
      stopMain.push(mainThreadMs(e) - main0);
      // The same size unstopped, a picture of its own.
      const whole = ask([dataUrl(Buffer.concat([commentedJpeg(47_900_000), Buffer.from([r, 1])]))], `Whole ${r}?`);
      const done = new Promise((resolve) => {
        posted(e, "/v1/chat/completions", whole).then((sent) => {
          const m0 = mainThreadMs(e);
          sent.on("response", (res) => { res.on("end", () => resolve(mainThreadMs(e) - m0)); res.resume(); });
        });
      });
      wholeMain.push(await done);
      await new Promise((res) => setTimeout(res, 300));
    }
    return { stopMs: median(stopMs), stopMain: median(stopMain), wholeMain: median(wholeMain), peakMb };
  } finally {
    await e.stop();
    tmp.remove();
  }
}

const figures = [];
for (const [name, launcher] of [...(baseline ? [["baseline", baseline]] : []), ["engine", ENGINE]]) {
  const m = await measure(launcher);
  figures.push([name, m]);
  console.log(`${name}: Stop to the other chat's answer ${m.stopMs.toFixed(0)} ms, ${m.stopMain} ms of the serving thread; ` +
    `the body unstopped ${m.wholeMain} ms of the serving thread; two 49 MP pictures ${m.peakMb.toFixed(0)} MB at the peak above the engine before them`);
}
const engine = figures.at(-1)[1];
goal("serving thread from a Stop to the other chat's answer", engine.stopMain, "<=", 100, "ms");
