// How many cores other programs leave this process, from the kernel's CPU
// accounting. ggml's workers meet at a barrier after every layer, so one
// worker waiting for a busy core stalls them all: on a loaded machine a
// thread per core turns a turn into a crawl where one thread keeps its pace.

import { readFileSync } from "node:fs";

// The CPUs this process may run on, from /proc/self/status's
// "Cpus_allowed_list" ("0-7,9"): a pinned process or a container sees the
// whole machine in /proc/stat but runs on these alone. Null when unknown.
export function allowedCpus(status) {
  const line = status.split("\n").find((l) => l.startsWith("Cpus_allowed_list:"));
  if (!line) return null;
  const allowed = new Set();
  for (const part of line.slice(line.indexOf(":") + 1).trim().split(",")) {
    const [first, last = first] = part.split("-").map(Number);
    if (!Number.isInteger(first) || !Number.isInteger(last) || last < first) return null;
    for (let cpu = first; cpu <= last; ++cpu) allowed.add(cpu);
  }
  return allowed.size ? allowed : null;
}

// Ticks of the CPUs (busy and in total) from /proc/stat, and how many CPUs
// they sum: the allowed ones' own lines, or the first line's totals of all.
export function machineTicks(stat, allowed = null) {
  const lines = stat.split("\n");
  const add = (sum, line) => {
    const [user, nice, system, idle, iowait, irq, softirq, steal] = line.trim().split(/\s+/).slice(1).map(Number);
    sum.busy += user + nice + system + irq + softirq + steal;
    sum.all += user + nice + system + idle + iowait + irq + softirq + steal;
    return sum;
  };
  const perCpu = lines.filter((l) => /^cpu\d+\s/.test(l));
  if (!allowed) return { ...add({ busy: 0, all: 0 }, lines[0]), cpus: perCpu.length || 1 };
  const mine = perCpu.filter((l) => allowed.has(Number(l.slice(3, l.search(/\s/)))));
  return { ...mine.reduce(add, { busy: 0, all: 0 }), cpus: mine.length || 1 };
}

// Ticks this process ran (user and system) from /proc/self/stat; the name
// field may hold spaces and brackets, so fields count from its closing one.
export function processTicks(stat) {
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(f[11]) + Number(f[12]);
}

// Whole cores free for this process between two samples: all CPUs less what
// the others kept busy (this process's own time does not count against it),
// at least 1 and at most `max`. With no time passed, `max`.
export function freeCores(before, after, max) {
  const all = after.machine.all - before.machine.all;
  if (all <= 0) return max;
  const interval = all / after.machine.cpus;
  const others = Math.max(0, after.machine.busy - before.machine.busy - (after.own - before.own)) / interval;
  return Math.max(1, Math.min(max, Math.floor(after.machine.cpus - others)));
}

function sample(allowed) {
  return {
    machine: machineTicks(readFileSync("/proc/stat", "utf8"), allowed),
    own: processTicks(readFileSync("/proc/self/stat", "utf8")),
  };
}

// Keeps node-llama-cpp's thread budget at the free cores, sampled once a
// second; the library hands each decode at most that many threads. Returns a
// stop function. Without /proc it leaves the budget alone.
export function followFreeCores(llama, max, { everyMs = 1000 } = {}) {
  let last, allowed;
  try {
    allowed = allowedCpus(readFileSync("/proc/self/status", "utf8"));
    last = sample(allowed);
  } catch {
    return () => {};
  }
  if (allowed) max = Math.max(1, Math.min(max, allowed.size));
  // The first interval has not passed yet: the one-minute load average
  // stands in (this process is only just starting, so it is others' work).
  const cpus = last.machine.cpus;
  let initial = max;
  try {
    const load = Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]);
    if (Number.isFinite(load)) initial = Math.max(1, Math.min(max, Math.floor(cpus - load)));
  } catch { /* keep max */ }
  llama.maxThreads = initial;
  const timer = setInterval(() => {
    try {
      const next = sample(allowed);
      llama.maxThreads = freeCores(last, next, max);
      last = next;
    } catch { /* keep the last budget */ }
  }, everyMs);
  timer.unref();
  return () => clearInterval(timer);
}
