// Guards the model load, which runs partly in native code and in the
// tokeniser's thread where neither a timer nor a signal handler of the main
// thread is sure to run: a watchdog thread ends the process at the deadline,
// and a look at the file's first bytes refuses a header that claims more than
// the file can hold before the library tries to read it. The library opens
// the model and the projector by name: each is opened here once, without
// blocking, checked by what was opened, and handed on as that descriptor's
// own name under /proc, so whatever is put at the name later (a FIFO the
// library would wait on for good) is never what it reads.

import { closeSync, constants, fstatSync, lstatSync, mkdtempSync, openSync, readdirSync, readSync, rmSync, symlinkSync, unlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Worker } from "node:worker_threads";

// The fewest bytes one tensor record (name, one dimension, type, offset) and
// one metadata entry (key, type, a one-byte value) can take.
const MIN_TENSOR_BYTES = 8 + 1 + 4 + 8 + 4 + 8;
const MIN_ENTRY_BYTES = 8 + 1 + 4 + 1;

// What each name handed on stands for, as the person gave it.
const given = new Map();

function kindOf(st) {
  if (st.isFIFO()) return "a FIFO";
  if (st.isDirectory()) return "a folder";
  if (st.isSocket()) return "a socket";
  if (st.isCharacterDevice() || st.isBlockDevice()) return "a device";
  return "something else";
}

// { file, fd }: the name the library is to open, which reaches the very file
// checked here, kept open for the process's life; or { problem } in words.
// With refuseLink, a link at the name is refused whatever it leads to.
export function pinFile(file, { refuseLink = false } = {}) {
  let fd;
  try {
    fd = openSync(file, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOCTTY | (refuseLink ? constants.O_NOFOLLOW : 0));
  } catch (e) {
    if (refuseLink && e.code === "ELOOP") return { problem: `${path.basename(file)} is a link, not a file` };
    const missing = e.code === "ENOENT" || e.code === "ENOTDIR";
    return { missing, problem: missing ? `${path.basename(file)} is not there` : `${path.basename(file)} cannot be opened (${e.code ?? e.message})` };
  }
  const st = fstatSync(fd);
  if (!st.isFile()) {
    closeSync(fd);
    return { problem: `${path.basename(file)} is ${kindOf(st)}, not a file` };
  }
  const pinned = `/proc/self/fd/${fd}`;
  given.set(pinned, { name: path.basename(file), fd });
  return { file: pinned, fd };
}

const PARTS_PREFIX = "tolvar-parts-";

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === "EPERM";
  }
}

// Removes what a process that is gone left in `root` under names that carry
// its id (`prefix` then the id then "-"): a process killed mid-start runs no
// exit handler. Only this user's, only of the kind `kind` ("folder" or
// "socket"), never through a link, and never one whose process still runs.
export function removeStale(root, prefix, kind = "folder") {
  let names;
  try { names = readdirSync(root); } catch { return; }
  const escaped = prefix.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  for (const name of names) {
    const owner = new RegExp(`^${escaped}(\\d+)-`).exec(name);
    if (!owner) continue;
    const pid = Number(owner[1]);
    if (pid === process.pid || running(pid)) continue;
    const at = path.join(root, name);
    try {
      const st = lstatSync(at);
      if (st.uid !== process.getuid()) continue;
      if (kind === "folder" && st.isDirectory()) rmSync(at, { recursive: true, force: true });
      else if (kind === "socket" && st.isSocket()) unlinkSync(at);
    } catch {
      // Gone already, or another start took it first.
    }
  }
}

// The part folders of engines that are gone: one killed while it loaded never removed its own.
export function removeStalePartFolders() {
  removeStale(tmpdir(), PARTS_PREFIX);
}

// A split model's parts, the first and then the rest in order, each pinned
// as pinFile pins one file: { file } is the first of a private folder of
// names in the split pattern the library looks for, each a link to one
// checked descriptor of this process, so every part the library opens by
// name there is the very file checked; or { problem } for the first part
// that is none. `dir` is that folder, to be removed once the library holds
// every part open.
export function pinParts(files, { refuseLink = false } = {}) {
  const pinned = [];
  for (const file of files) {
    const one = pinFile(file, { refuseLink });
    if (one.problem) return one;
    pinned.push(one);
  }
  // Named by this process's id, so that a later start can tell a folder
  // whose engine was killed mid-load (no exit handler runs then) and remove it.
  const dir = mkdtempSync(path.join(tmpdir(), `${PARTS_PREFIX}${process.pid}-`));
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  const count = String(files.length).padStart(5, "0");
  const names = pinned.map((p, i) => {
    const name = path.join(dir, `model-${String(i + 1).padStart(5, "0")}-of-${count}.gguf`);
    // By this process's id, not "self": a child handed the name reaches the same descriptors.
    symlinkSync(`/proc/${process.pid}/fd/${p.fd}`, name);
    given.set(name, { name: path.basename(files[i]), fd: null });
    return name;
  });
  return { file: names[0], fd: pinned[0].fd, dir };
}

// The file's name as the person gave it, for every sentence about it.
export function shownName(file) {
  return given.get(file)?.name ?? path.basename(file);
}

// The descriptor a name from pinFile stands for, or null: a child process
// is handed the descriptor itself, as its own /proc name means its own.
export function pinnedFd(file) {
  return given.get(file)?.fd ?? null;
}

// Null when the header's counts fit the file, else what is wrong with them.
export function headerProblem(file) {
  let fd;
  // Opened without blocking, so that a FIFO or a device at the name is told
  // apart at once instead of holding the load: the library opens by name and
  // would wait on it for good.
  try { fd = openSync(file, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOCTTY); } catch { return null; } // the library says why it cannot open it
  try {
    const st = fstatSync(fd);
    if (!st.isFile()) return `${shownName(file)} is ${kindOf(st)}, not a file`;
    const size = st.size;
    const head = Buffer.alloc(24);
    if (readSync(fd, head, 0, 24, 0) < 24 || head.toString("latin1", 0, 4) !== "GGUF") return null;
    const tensors = head.readBigUInt64LE(8);
    const entries = head.readBigUInt64LE(16);
    const least = tensors * BigInt(MIN_TENSOR_BYTES) + entries * BigInt(MIN_ENTRY_BYTES) + 24n;
    if (least > BigInt(size)) return `the file claims ${tensors} tensors and ${entries} metadata entries, more than its ${size} bytes can hold`;
    return null;
  } finally {
    closeSync(fd);
  }
}

const WATCHDOG = `
const { workerData } = require("node:worker_threads");
const { writeSync } = require("node:fs");
setTimeout(() => {
  writeSync(2, workerData.message);
  process.kill(workerData.pid, "SIGKILL");
}, workerData.ms);
`;

// Ends the whole process after `seconds` unless disarmed first.
export function armLoadDeadline(seconds) {
  const message = `failed to load model: the model did not load within ${seconds} s\n`;
  const worker = new Worker(WATCHDOG, { eval: true, workerData: { ms: seconds * 1000, message, pid: process.pid } });
  worker.unref();
  return { disarm: () => worker.terminate() };
}
