// The engine's thread budget from the kernel's CPU accounting of the CPUs it
// may run on: what others keep busy there and what its own threads wait for
// counts against it, the engine's own work does not, and a small model is
// worth few threads whatever is free.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { cpus } from "node:os";
import path from "node:path";
import { test } from "node:test";
import {
  BYTES_PER_THREAD, allowedCpus, freeCores, machineTicks, modelThreads, processTicks, sample, threadWaits, waitedBetween,
} from "../src/free-cores.js";
import { tempDir } from "./helpers.js";

// A sample after one second of 100 ticks per CPU on 15 CPUs, in which the
// process's threads waited `waited` CPU-seconds for a CPU.
const at = (busy, own, { all = 1500, waited = 0 } = {}) =>
  ({ machine: { busy, all, cpus: 15 }, own, waits: new Map([["7", waited * 1e9]]), at: 1 });
const start = { ...at(0, 0, { all: 0 }), at: 0 };

test("free cores are the CPUs others leave, between 1 and the cap", () => {
  const cases = [
    { name: "an idle machine", after: at(0, 0), max: 15, want: 15 },
    { name: "the cap holds on an idle machine", after: at(0, 0), max: 8, want: 8 },
    { name: "others keep five cores busy", after: at(500, 0), max: 15, want: 10 },
    { name: "a partly busy core is not free", after: at(550, 0), max: 15, want: 9 },
    { name: "its own ten busy cores leave it all but the others' two", after: at(1200, 1000), max: 15, want: 13 },
    { name: "every core busy with others still leaves one thread", after: at(1500, 0), max: 15, want: 1 },
    { name: "a core others use a fifth of still takes a thread", after: at(520, 0), max: 15, want: 10 },
    { name: "no time passed keeps the cap", after: at(0, 0, { all: 0 }), max: 15, want: 15 },
    // Its spinning workers hold ten CPUs, so the busy time hides the others queued behind them.
    { name: "its workers' wait shows the queue busy time hides", after: at(1500, 1000, { waited: 10 }), max: 15, want: 1 },
    { name: "a little wait costs a little", after: at(1000, 500, { waited: 2 }), max: 15, want: 8 },
  ];
  for (const c of cases) assert.equal(freeCores(start, c.after, c.max), c.want, c.name);
});

test("a model is worth a thread per share of its layers' weights, at least one", () => {
  const cases = [
    { name: "the tiny test model", bytes: 478_976, layers: 2, want: 1 },
    { name: "just under two shares a layer", bytes: 8 * (2 * BYTES_PER_THREAD - 1), layers: 8, want: 1 },
    { name: "eight layers of width 512", bytes: 85_121_024, layers: 8, want: 5 },
    { name: "a real model is held at the cores", bytes: 4_000_000_000, layers: 32, want: 15 },
    { name: "layers unknown: the cores", bytes: 85_121_024, layers: NaN, want: 15 },
  ];
  for (const c of cases) assert.equal(modelThreads(c.bytes, c.layers, 15), c.want, c.name);
});

test("the kernel's own files read as ticks", () => {
  const machine = machineTicks(readFileSync("/proc/stat", "utf8"));
  assert.equal(machine.cpus, cpus().length);
  assert.ok(machine.all > machine.busy && machine.busy > 0);
  // Field 14 and 15 (utime, stime) after a name holding spaces and a bracket.
  const fields = ["S", ...Array.from({ length: 10 }, (_, i) => String(i + 4)), "700", "45", "0", "0"];
  assert.equal(processTicks(`1234 (tolvar) (x y) ${fields.join(" ")}`), 745);
  assert.ok(processTicks(readFileSync("/proc/self/stat", "utf8")) >= 0);
});

test("a pinned process counts only the CPUs it may run on", () => {
  const status = (list) => `Name:\tnode\nCpus_allowed:\tff\nCpus_allowed_list:\t${list}\nMems_allowed:\t1\n`;
  assert.deepEqual([...allowedCpus(status("0-3"))], [0, 1, 2, 3]);
  assert.deepEqual([...allowedCpus(status("0,2,5-6"))], [0, 2, 5, 6]);
  assert.equal(allowedCpus("Name:\tnode\n"), null);
  assert.equal(allowedCpus(status("3-1")), null);
  // Four CPUs: 0 and 1 busy with others, 2 and 3 idle; a process pinned to
  // 0 and 1 has none of them free, one pinned to 2 and 3 has both.
  const stat = [
    "cpu  200 0 0 200 0 0 0 0 0 0",
    "cpu0 100 0 0 0 0 0 0 0 0 0",
    "cpu1 100 0 0 0 0 0 0 0 0 0",
    "cpu2 0 0 0 100 0 0 0 0 0 0",
    "cpu3 0 0 0 100 0 0 0 0 0 0",
  ].join("\n");
  const none = { machine: { busy: 0, all: 0, cpus: 2 }, own: 0 };
  assert.deepEqual(machineTicks(stat), { busy: 200, all: 400, cpus: 4 });
  assert.deepEqual(machineTicks(stat, new Set([0, 1])), { busy: 200, all: 200, cpus: 2 });
  assert.equal(freeCores(none, { machine: machineTicks(stat, new Set([0, 1])), own: 0 }, 15), 1);
  assert.equal(freeCores(none, { machine: machineTicks(stat, new Set([2, 3])), own: 0 }, 15), 2);
  assert.equal(freeCores({ ...none, machine: { ...none.machine, cpus: 4 } }, { machine: machineTicks(stat), own: 0 }, 15), 2);
});

// A copy of the kernel's files as the sampler reads them: per-CPU [busy,
// idle] ticks, the CPUs allowed, the process's own ticks and its threads'
// waits in nanoseconds.
function writeProc(root, { mask, ticks, own, waits }) {
  mkdirSync(path.join(root, "self", "task"), { recursive: true });
  const line = (name, [busy, idle]) => `${name} ${busy} 0 0 ${idle} 0 0 0 0 0 0`;
  const sum = ticks.reduce(([b, i], [x, y]) => [b + x, i + y], [0, 0]);
  writeFileSync(path.join(root, "stat"), [line("cpu ", sum), ...ticks.map((t, i) => line(`cpu${i}`, t)), "intr 0", ""].join("\n"));
  writeFileSync(path.join(root, "self", "status"), `Name:\tnode\nCpus_allowed_list:\t${mask}\n`);
  writeFileSync(path.join(root, "self", "stat"), `42 (node) S ${Array.from({ length: 10 }, () => "0").join(" ")} ${own} 0 0 0\n`);
  for (const [task, ns] of Object.entries(waits)) {
    mkdirSync(path.join(root, "self", "task", task), { recursive: true });
    writeFileSync(path.join(root, "self", "task", task, "schedstat"), `5000000 ${ns} 9\n`);
  }
}

test("the sampler reads the CPUs it may run on and its own threads' waits", () => {
  const idle = [0, 0], busy = [100, 0], free = [0, 100];
  const cases = [
    { name: "others busy outside its CPUs do not count", mask: "2-3", after: [busy, busy, free, free], want: 2 },
    { name: "others busy on one of its CPUs", mask: "2-3", after: [free, free, busy, free], want: 1 },
    { name: "its own time there is not others'", mask: "2-3", after: [free, free, busy, busy], own: 200, want: 2 },
    { name: "the whole machine when not pinned", mask: "0-3", after: [busy, free, free, free], want: 3 },
    // Thread 12 ended and 13 began within the second: neither's account is a wait of this interval.
    { name: "a second of its threads' wait", mask: "0-3", after: [free, free, busy, busy], own: 200, waits: { 11: 1e9, 13: 3e9 }, want: 3 },
  ];
  for (const c of cases) {
    const tmp = tempDir();
    try {
      const before = path.join(tmp.dir, "before"), after = path.join(tmp.dir, "after");
      writeProc(before, { mask: c.mask, ticks: [idle, idle, idle, idle], own: 0, waits: { 11: 0, 12: 2e9 } });
      writeProc(after, { mask: c.mask, ticks: c.after, own: c.own ?? 0, waits: c.waits ?? { 11: 0 } });
      assert.equal(freeCores({ ...sample(before), at: 0 }, { ...sample(after), at: 1 }, 15), c.want, c.name);
    } finally {
      tmp.remove();
    }
  }
  const mine = threadWaits("/proc/self/task");
  assert.ok(mine.size >= 1 && [...mine.values()].every((ns) => ns >= 0), "this process's threads have accounts");
  assert.equal(waitedBetween(new Map([["1", 5], ["2", 9e9]]), new Map([["1", 5e8 + 5], ["3", 7e9]])), 0.5);
});

// Runs `code` in a node child pinned to the CPUs `list` names.
function pinned(list, code) {
  const child = spawn("taskset", ["-c", list, process.execPath, "--input-type=module", "-e", code], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (b) => { out += b; });
  const done = new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`child on ${list} exited ${code}`))));
  });
  return { child, done };
}

test("a busy process on each of the engine's CPUs leaves it one thread while its workers spin there", async () => {
  // Pinned to up to four of the CPUs this test may use, with a spinning
  // process on each and two spinning workers of its own per CPU: the busy
  // time hands most of those CPUs to the workers, and only their waits show
  // that none is free.
  const mine = [...allowedCpus(readFileSync("/proc/self/status", "utf8"))];
  assert.ok(mine.length >= 2, "needs two CPUs to share");
  const set = mine.slice(-Math.min(4, mine.length));
  const module = new URL("../src/free-cores.js", import.meta.url).href;
  const spinners = set.map((cpu) => pinned(String(cpu), "const end = Date.now() + 6000; while (Date.now() < end);"));
  const follower = pinned(set.join(","), `
    import { Worker } from "node:worker_threads";
    import { followFreeCores } from ${JSON.stringify(module)};
    const workers = Array.from({ length: ${2 * set.length} }, () =>
      new Worker("const end = Date.now() + 4000; while (Date.now() < end);", { eval: true }));
    await new Promise((resolve) => setTimeout(resolve, 500));
    const budgets = [];
    const stop = followFreeCores({ set maxThreads(n) { budgets.push(n); } }, ${set.length}, { everyMs: 250 });
    await new Promise((resolve) => setTimeout(resolve, 1400));
    stop();
    console.log(JSON.stringify(budgets));
    process.exit(0);
  `);
  try {
    const budgets = JSON.parse(await follower.done);
    // The first is the cap: no interval had passed yet.
    assert.ok(budgets.length >= 4, `budgets ${budgets}`);
    assert.deepEqual(budgets.slice(1), budgets.slice(1).map(() => 1), `budgets ${budgets}`);
  } finally {
    for (const s of spinners) s.child.kill("SIGKILL");
    await Promise.allSettled(spinners.map((s) => s.done));
  }
});
