// How many cores other programs leave this process, from the kernel's CPU
// accounting. ggml's workers meet at a barrier after every layer, so one
// worker waiting for a busy core stalls them all: on a loaded machine a
// thread per core turns a turn into a crawl where one thread keeps its pace.

import { readFileSync, readdirSync } from "node:fs";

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

// Runnable tasks of the whole machine, from /proc/loadavg's "R/T" field.
export function machineRunnable(loadavg) {
  const field = loadavg.trim().split(/\s+/)[3] ?? "";
  const running = Number(field.slice(0, field.indexOf("/")));
  return field.includes("/") && Number.isInteger(running) ? running : null;
}

// Threads of this process that are running or waiting for a CPU, from each
// /proc/self/task/*/stat's state letter (after the name's closing bracket).
export function runnableThreads(stats) {
  return stats.filter((s) => s.slice(s.lastIndexOf(")") + 2, s.lastIndexOf(")") + 3) === "R").length;
}

// The most threads a token of this model is worth: each thread's share of a
// layer's matrices must outweigh the barrier all threads meet after every
// step, about 2 MiB of weights per thread; a tiny model runs fastest on one.
export const BYTES_PER_THREAD = 2 * 2 ** 20;
export function modelThreads(fileBytes, layers, max) {
  if (!(fileBytes > 0) || !(layers > 0)) return max;
  return Math.max(1, Math.min(max, Math.floor(fileBytes / layers / BYTES_PER_THREAD)));
}

// Whole cores free for this process between two samples, at least 1 and at
// most `max`. Two readings, the smaller counts: all CPUs less what the
// others kept busy (this process's own time does not count against it), and
// all CPUs less the others' runnable tasks on average. Busy time alone is
// fooled on a saturated machine: the CPUs this process's spinning workers
// hold read as its own, and a thread that then loses its CPU to one of the
// waiting tasks stalls every other at the next barrier. With no time passed,
// `max`.
export function freeCores(before, after, max) {
  const all = after.machine.all - before.machine.all;
  if (all <= 0) return max;
  const cpus = after.machine.cpus;
  const interval = all / cpus;
  const others = Math.max(0, after.machine.busy - before.machine.busy - (after.own - before.own)) / interval;
  let free = cpus - others;
  if (after.waiting != null) free = Math.min(free, cpus - after.waiting);
  return Math.max(1, Math.min(max, Math.floor(free)));
}

// The others' runnable tasks at this moment, scaled to the CPUs this process
// may use when it is pinned to some of them.
function othersRunnable(share) {
  const all = machineRunnable(readFileSync("/proc/loadavg", "utf8"));
  if (all === null) return null;
  const stats = [];
  for (const task of readdirSync("/proc/self/task")) {
    try {
      stats.push(readFileSync(`/proc/self/task/${task}/stat`, "utf8"));
    } catch { /* the thread ended meanwhile */ }
  }
  // The reading thread is one of the machine's runnable tasks.
  return Math.max(0, all - Math.max(1, runnableThreads(stats))) * share;
}

function sample(allowed) {
  return {
    machine: machineTicks(readFileSync("/proc/stat", "utf8"), allowed),
    own: processTicks(readFileSync("/proc/self/stat", "utf8")),
  };
}

// Keeps node-llama-cpp's thread budget at the free cores, sampled once a
// second (the runnable tasks four times a second, averaged); the library
// hands each decode at most that many threads. Returns a stop function.
// Without /proc it leaves the budget alone.
export function followFreeCores(llama, max, { everyMs = 1000 } = {}) {
  let last, allowed, share = 1;
  try {
    allowed = allowedCpus(readFileSync("/proc/self/status", "utf8"));
    last = sample(allowed);
  } catch {
    return () => {};
  }
  if (allowed) {
    max = Math.max(1, Math.min(max, allowed.size));
    share = Math.min(1, allowed.size / (machineTicks(readFileSync("/proc/stat", "utf8")).cpus || 1));
  }
  // One thread whatever the machine does: nothing to follow.
  if (max <= 1) {
    llama.maxThreads = 1;
    return () => {};
  }
  // The first interval has not passed yet: the one-minute load average
  // stands in (this process is only just starting, so it is others' work).
  const cpus = last.machine.cpus;
  let initial = max;
  try {
    const load = Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]);
    if (Number.isFinite(load)) initial = Math.max(1, Math.min(max, Math.floor(cpus - load)));
  } catch { /* keep max */ }
  llama.maxThreads = initial;
  const counts = [];
  const count = () => {
    try {
      const n = othersRunnable(share);
      if (n !== null) counts.push(n);
    } catch { /* no reading this time */ }
  };
  const looks = setInterval(count, Math.max(1, Math.floor(everyMs / 4)));
  looks.unref();
  const timer = setInterval(() => {
    try {
      const next = sample(allowed);
      if (counts.length) next.waiting = counts.reduce((a, b) => a + b, 0) / counts.length;
      counts.length = 0;
      llama.maxThreads = freeCores(last, next, max);
      last = next;
    } catch { /* keep the last budget */ }
  }, everyMs);
  timer.unref();
  return () => { clearInterval(looks); clearInterval(timer); };
}
