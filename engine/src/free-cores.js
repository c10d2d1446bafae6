// How many cores other programs leave this process, from the kernel's CPU
// accounting. ggml's workers meet at a barrier after every layer, so one
// worker waiting for a busy core stalls them all: on a loaded machine a
// thread per core turns a turn into a crawl where one thread keeps its pace.

import { readFileSync } from "node:fs";

// Ticks of all CPUs (busy and in total) from /proc/stat's first line, and
// how many CPUs it sums.
export function machineTicks(stat) {
  const lines = stat.split("\n");
  const f = lines[0].trim().split(/\s+/).slice(1).map(Number);
  const [user, nice, system, idle, iowait, irq, softirq, steal] = f;
  const cpus = lines.filter((l) => /^cpu\d+\s/.test(l)).length || 1;
  return { busy: user + nice + system + irq + softirq + steal, all: user + nice + system + idle + iowait + irq + softirq + steal, cpus };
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

function sample() {
  return { machine: machineTicks(readFileSync("/proc/stat", "utf8")), own: processTicks(readFileSync("/proc/self/stat", "utf8")) };
}

// Keeps node-llama-cpp's thread budget at the free cores, sampled once a
// second; the library hands each decode at most that many threads. Returns a
// stop function. Without /proc it leaves the budget alone.
export function followFreeCores(llama, max, { everyMs = 1000 } = {}) {
  let last;
  try {
    last = sample();
  } catch {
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
  const timer = setInterval(() => {
    try {
      const next = sample();
      llama.maxThreads = freeCores(last, next, max);
      last = next;
    } catch { /* keep the last budget */ }
  }, everyMs);
  timer.unref();
  return () => clearInterval(timer);
}
