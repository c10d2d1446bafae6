// Tolvar Engine: a local model server on node-llama-cpp's prebuilt CPU
// binary. It listens at once (answering 503 while the model loads), then
// loads the model and its context; a context that cannot be made ends the
// process with "failed to create context: …" on stderr. One rule: it never
// downloads or builds anything.

import { closeSync, constants, fstatSync, openSync, readFileSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { ArgError, isSocketHost, parseArgs } from "./args.js";
import { prebuiltLibraryPath, readBuildInfo } from "./build-info.js";
import { armLoadDeadline, headerProblem, pinFile, pinParts, removeStale, removeStalePartFolders } from "./load-guard.js";

const ENGINE_VERSION = "0.1.0";

function packageVersion(name) {
  const require = createRequire(import.meta.url);
  let dir = path.dirname(require.resolve(name));
  for (;;) {
    try {
      const pkg = JSON.parse(readFileSync(path.join(dir, "package.json"), "utf8"));
      if (pkg.name === name) return pkg.version;
    } catch { /* keep climbing */ }
    const up = path.dirname(dir);
    if (up === dir) return "unknown";
    dir = up;
  }
}

export function versionLine() {
  const { build, commit } = readBuildInfo();
  let release = "unknown";
  try {
    const meta = JSON.parse(readFileSync(path.join(path.dirname(prebuiltLibraryPath()), "_nlcBuildMetadata.json"), "utf8"));
    release = meta.buildOptions?.llamaCpp?.release ?? release;
  } catch { /* the release tag is informative only */ }
  return `version: ${ENGINE_VERSION} (build ${build}, commit ${commit}) tolvar-engine on node-llama-cpp ${packageVersion("node-llama-cpp")}, llama.cpp ${release}`;
}

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

function readKey(o) {
  if (o.apiKey !== null) return o.apiKey;
  if (o.apiKeyFile === null) fail("error: an API key is required (--api-key or --api-key-file)");
  // Opened once without blocking and checked by what was opened: a FIFO put
  // at the name between a look and a read would hold the start for good.
  let fd;
  try { fd = openSync(o.apiKeyFile, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOCTTY); } catch (e) { fail(`error: cannot read the API key file: ${e.message}`); }
  let key;
  try {
    const st = fstatSync(fd);
    if (!st.isFile()) fail("error: the API key file is not a regular file");
    // Like ssh with its keys: a key others can read is not a secret any more.
    if ((st.mode & 0o077) !== 0) fail("error: the API key file must be readable by its owner only");
    if (st.size > 65536) fail("error: the API key file is larger than a key");
    key = readFileSync(fd, "utf8").replace(/\r?\n$/, "");
  } finally {
    closeSync(fd);
  }
  if (key.length === 0) fail("error: the API key file is empty");
  return key;
}

function listen(server, o) {
  return new Promise((resolve, reject) => {
    server.http.once("error", reject);
    if (isSocketHost(o.host)) {
      // The socket file is born private; the key still guards every request.
      const old = process.umask(0o177);
      server.http.listen(o.host, () => { process.umask(old); resolve(`unix://${o.host}`); });
    } else {
      server.http.listen(o.port, o.host, () => resolve(`http://${o.host}:${server.http.address().port}`));
    }
  });
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    if (e instanceof ArgError) fail(`error: ${e.message}`);
    throw e;
  }
  if (o.version) {
    process.stdout.write(`${versionLine()}\n`);
    return;
  }
  const apiKey = readKey(o);
  if (o.notes.length > 0) process.stderr.write(`note: accepted without effect in this engine: ${o.notes.join(", ")}\n`);
  if (o.mmproj && (o.embeddings || o.reranking)) process.stderr.write("note: --mmproj has no use with --embeddings or --reranking\n");
  if (o.slotSavePath) {
    let st = null;
    try { st = statSync(o.slotSavePath); } catch { /* reported below */ }
    if (!st?.isDirectory()) fail(`error: the slot save path is not a folder: ${o.slotSavePath}`);
  }

  // Importing node-llama-cpp costs time; the socket answers 503 meanwhile.
  const { EngineServer } = await import("./server.js");
  const server = new EngineServer({ apiKey, engine: null });
  try {
    const where = await listen(server, o);
    process.stderr.write(`main: server is listening on ${where} - starting the model\n`);
  } catch (e) {
    fail(`error: cannot listen on ${o.host}${isSocketHost(o.host) ? "" : `:${o.port}`}: ${e.message}`);
  }
  // While the model loads, signals keep their default action: the load runs
  // in native code and in the tokeniser's thread, which an exit would wait
  // for, and a busy main thread would never run a handler.
  // The app hands over the real file a person's link led to: a link at the name now is no model.
  // A split model's every part alike.
  removeStalePartFolders();
  // The app names its key's folder and its socket by its own id: one killed
  // while an engine started left them, swept here by the same rule.
  if (o.apiKeyFile !== null) removeStale(path.dirname(path.dirname(path.resolve(o.apiKeyFile))), "tolvar-key-");
  if (isSocketHost(o.host)) removeStale(path.dirname(path.resolve(o.host)), "e", "socket");
  const model = o.modelParts.length
    ? pinParts([o.model, ...o.modelParts].map((f) => path.resolve(f)), { refuseLink: true })
    : pinFile(path.resolve(o.model), { refuseLink: true });
  if (model.problem) fail(`failed to load model: ${model.problem}`);
  o.model = model.file;
  if (o.mmproj && !o.embeddings && !o.reranking) {
    // A projector that is no file leaves the model answering text; the reason goes with the refused pictures.
    // The projector lies in the data folder, read there and never through a link.
    const projector = pinFile(path.resolve(o.mmproj), { refuseLink: true });
    if (projector.missing) o.mmprojProblem = `mmproj file not found: ${path.basename(o.mmproj)}`;
    else if (projector.problem) o.mmprojProblem = `${path.basename(o.mmproj)}: ${projector.problem}`;
    else o.mmproj = projector.file;
  }
  const problem = headerProblem(o.model);
  if (problem) fail(`failed to load model: ${problem}`);
  const deadline = armLoadDeadline(o.loadTimeout);
  const { loadEngine } = await import("./engine.js");
  server.engine = await loadEngine(o);
  // The library holds every part open now: the names that led it there go.
  if (model.dir) rmSync(model.dir, { recursive: true, force: true });
  await deadline.disarm();
  for (const sig of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    process.on(sig, () => {
      // A thread inside the tokeniser cannot be joined until it is done, so
      // the signal then ends the process the way it would without a handler.
      if (server.engine.tokenizer.busy) {
        process.removeAllListeners(sig);
        process.kill(process.pid, sig);
        return;
      }
      process.exit(0);
    });
  }
  process.stderr.write("main: model loaded\n");
}

main().catch((e) => fail(`error: ${e?.stack ?? e}`));
