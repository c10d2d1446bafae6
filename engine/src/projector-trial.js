// The projector's trial, run as a process of its own by the engine before it
// takes a projector: it loads the projector and reads with it the pictures a
// request brings (a small one, and pictures above its size that it slices). A projector the library reads without checking can end this process on
// one of its assertions; the engine, which serves the model's text, lives on.
//
//   node projector-trial.js MODEL MMPROJ THREADS PIXEL_BUDGET MEMORY_BYTES CONTEXT_TOKENS
//
// Prints {"why": ""} when the projector read its pictures, else why not.

import { createRequire } from "node:module";
import path from "node:path";
import { prebuiltLibraryPath } from "./build-info.js";

const [model, mmproj, threads, pixels, memory, context] = process.argv.slice(2);
let addon;
try {
  addon = createRequire(import.meta.url)(new URL("../vision/tolvar-vision.node", import.meta.url).pathname);
} catch (e) {
  process.stdout.write(JSON.stringify({ why: `the picture reader is not built (${e.message.split("\n")[0]})` }));
  process.exit(0);
}
const why = addon.trial(path.dirname(prebuiltLibraryPath()), model, mmproj, Number(threads) || 1,
  Number(pixels), Number(memory), Number(context) || 0);
process.stdout.write(JSON.stringify({ why }));
