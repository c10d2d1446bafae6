// The engine's thread budget from the kernel's CPU accounting: what others
// keep busy or waiting to run counts against it, the engine's own work does
// not, and a small model is worth few threads whatever is free.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { cpus } from "node:os";
import { test } from "node:test";
import {
  BYTES_PER_THREAD, allowedCpus, freeCores, machineRunnable, machineTicks, modelThreads, processTicks, runnableThreads,
} from "../src/free-cores.js";

// A sample after one interval of 100 ticks per CPU on 15 CPUs.
const at = (busy, own, all = 1500) => ({ machine: { busy, all, cpus: 15 }, own });
const start = at(0, 0, 0);

test("free cores are the CPUs others leave, between 1 and the cap", () => {
  const cases = [
    { name: "an idle machine", after: at(0, 0), max: 15, want: 15 },
    { name: "the cap holds on an idle machine", after: at(0, 0), max: 8, want: 8 },
    { name: "others keep five cores busy", after: at(500, 0), max: 15, want: 10 },
    { name: "a partly busy core is not free", after: at(550, 0), max: 15, want: 9 },
    { name: "its own ten busy cores leave it all but the others' two", after: at(1200, 1000), max: 15, want: 13 },
    { name: "every core busy with others still leaves one thread", after: at(1500, 0), max: 15, want: 1 },
    { name: "no time passed keeps the cap", after: at(0, 0, 0), max: 15, want: 15 },
    // Its spinning workers hold ten CPUs, so the busy time hides the twelve tasks waiting for them.
    { name: "others' waiting tasks count when busy time hides them", after: { ...at(1200, 1000), waiting: 12 }, max: 15, want: 3 },
    { name: "a queue longer than the machine leaves one thread", after: { ...at(1500, 1000), waiting: 40 }, max: 15, want: 1 },
    { name: "a short queue leaves the busy reading", after: { ...at(500, 0), waiting: 2.5 }, max: 15, want: 10 },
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

test("runnable tasks read from the kernel's files", () => {
  assert.equal(machineRunnable("0.52 0.58 0.59 3/467 12345\n"), 3);
  assert.equal(machineRunnable("0.52 0.58 0.59"), null);
  assert.ok(machineRunnable(readFileSync("/proc/loadavg", "utf8")) >= 1, "this test is running");
  // The state letter follows the name, which may hold spaces and brackets.
  const task = (name, state) => `77 (${name}) ${state} 1 77 77 0 -1 4194560`;
  assert.equal(runnableThreads([task("node", "R"), task("a) R (b", "S"), task("ggml", "R"), task("libuv", "D")]), 2);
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
