// The engine's picture check under random byte mutations: each seed picture,
// mutated, sent as an image part's data URL through pictureOf, which must
// either take it within its bounds or refuse it with a RequestError, in a
// bounded CPU time (wall time would fail honest inputs on a loaded machine by
// chance). Any other throw, a slow input or a size it should have refused is
// a finding, written to FINDINGS. It runs for SECONDS, or for exactly N
// inputs with runs=N; FUZZ_SEED picks the mutations.
//
//   node tests/fuzz/engine_picture.mjs SECONDS|runs=N SEED_DIR FINDINGS_DIR

import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { PIXEL_BUDGET, pictureOf, pictureSize } from "../../engine/src/vision.js";
import { RequestError } from "../../engine/src/template.js";

const [length = "60", seedDir, findings] = process.argv.slice(2);
// In name order, so a seed picks the same inputs wherever the folder lives.
const seeds = readdirSync(seedDir).sort().map((f) => readFileSync(path.join(seedDir, f)));
const fixedRuns = length.startsWith("runs=") ? Number(length.slice(5)) : null;
const end = Date.now() + Number(length) * 1000;
const more = () => (fixedRuns === null ? Date.now() < end : runs < fixedRuns);
const SLOW_MS = 50;
const cpuMs = () => {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
};
const MAX_LEN = 65536;

// A small deterministic generator, so a run can be told again by its seed.
let state = 0x9e3779b9 ^ Number(process.env.FUZZ_SEED ?? 1);
const rand = (n) => {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state % n;
};
const interesting = [0, 1, 0x7f, 0x80, 0xff, 0xfe, 0xc0, 0xc2, 0xd8, 0xd9, 0xda];

function mutate(b) {
  let out = Buffer.from(b);
  for (let k = 1 + rand(8); k > 0; k--) {
    const at = out.length ? rand(out.length) : 0;
    switch (rand(6)) {
      case 0: if (out.length) out[at] = rand(256); break;
      case 1: if (out.length) out[at] ^= 1 << rand(8); break;
      case 2: if (out.length) out[at] = interesting[rand(interesting.length)]; break;
      case 3: out = Buffer.concat([out.subarray(0, at), out.subarray(at + 1 + rand(16))]); break;
      case 4: { const piece = out.subarray(rand(out.length + 1)).subarray(0, 1 + rand(32));
        out = Buffer.concat([out.subarray(0, at), piece, out.subarray(at)]); break; }
      default: if (out.length >= 4) out.writeUInt32BE(rand(0x100000000), Math.min(at, out.length - 4));
    }
  }
  return out.length > MAX_LEN ? out.subarray(0, MAX_LEN) : out;
}

let runs = 0, found = 0;
function finding(kind, bytes, detail) {
  found++;
  mkdirSync(findings, { recursive: true });
  const file = path.join(findings, `${kind}-${found}`);
  writeFileSync(file, bytes);
  console.error(`${kind}: ${detail} (${file})`);
}

while (more() && found < 10) {
  const bytes = mutate(seeds[rand(seeds.length)]);
  const part = { type: "image_url", image_url: { url: `data:image/png;base64,${bytes.toString("base64")}` } };
  const t0 = cpuMs();
  try {
    const size = pictureSize(bytes);
    const { decoded } = pictureOf(part, 1);
    // Taken: a size was read, and it is within the budget.
    if (!size || size.width * size.height > PIXEL_BUDGET || decoded !== size.width * size.height * 3) {
      finding("wrong", bytes, `taken with ${JSON.stringify(size)}`);
    }
  } catch (e) {
    if (!(e instanceof RequestError)) finding("crash", bytes, e.stack);
  }
  const ms = cpuMs() - t0;
  if (ms > SLOW_MS) finding("slow", bytes, `${ms.toFixed(1)} ms of CPU`);
  runs++;
}
console.log(`engine_picture: ${runs} inputs, ${found} findings`);
process.exit(found ? 1 : 0);
