// How many cores other programs leave this process, from the kernel's CPU
// accounting of the CPUs it may run on and of its own threads' waits for
// them. ggml's workers meet at a barrier after every layer, so one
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

// Nanoseconds each thread of this process has waited for a CPU while
// runnable, by thread id, from /proc/<pid>/task/<tid>/schedstat ("ran waited
// slices"). Null where the kernel keeps no such account.
export function threadWaits(taskDir) {
  const waits = new Map();
  let read = false;
  for (const task of readdirSync(taskDir)) {
    try {
      const waited = Number(readFileSync(`${taskDir}/${task}/schedstat`, "utf8").split(" ")[1]);
      if (Number.isFinite(waited)) waits.set(task, waited);
      read = true;
    } catch { /* the thread ended meanwhile, or no account */ }
  }
  return read ? waits : null;
}

// CPU-seconds this process's threads spent waiting between two readings of
// threadWaits: only threads present in both count, since an ended thread's
// account leaves with it.
export function waitedBetween(before, after) {
  if (!before || !after) return 0;
  let ns = 0;
  for (const [task, waited] of after) {
    const was = before.get(task);
    if (was !== undefined && waited > was) ns += waited - was;
  }
  return ns / 1e9;
}

// The most threads a token of this model is worth: each thread's share of a
// layer's matrices must outweigh the barrier all threads meet after every
// step, about 2 MiB of weights per thread; a tiny model runs fastest on one.
export const BYTES_PER_THREAD = 2 * 2 ** 20;
export function modelThreads(fileBytes, layers, max) {
  if (!(fileBytes > 0) || !(layers > 0)) return max;
  return Math.max(1, Math.min(max, Math.floor(fileBytes / layers / BYTES_PER_THREAD)));
}

// A CPU others leave this much of still takes a thread: a core kept a
// little busy by short tasks costs a thread less than leaving it unused.
export const SLACK = 0.25;

// Whole cores free for this process between two samples, at least 1 and at
// most `max`: the CPUs it may run on, less what others kept busy on them
// (this process's own time does not count against it), less the time its
// own threads spent waiting for one of them. Busy time alone is fooled
// while this process runs: the CPUs its spinning workers hold read as its
// own although others are queued for them, and a worker that loses its CPU
// to one of them stalls every other at the next barrier; that worker's wait
// is what shows the queue. With no time passed, `max`.
export function freeCores(before, after, max) {
  const all = after.machine.all - before.machine.all;
  if (all <= 0) return max;
  const cpus = after.machine.cpus;
  const interval = all / cpus;
  const others = Math.max(0, after.machine.busy - before.machine.busy - (after.own - before.own)) / interval;
  const seconds = after.at - before.at;
  const waiting = seconds > 0 ? waitedBetween(before.waits, after.waits) / seconds : 0;
  return Math.max(1, Math.min(max, Math.floor(cpus - others - waiting + SLACK)));
}

// One reading of the CPUs this process may run on and of its own use of
// them, from the files under `proc` (the kernel's /proc, or a copy of it).
export function sample(proc = "/proc", allowed = allowedCpus(readFileSync(`${proc}/self/status`, "utf8"))) {
  return {
    machine: machineTicks(readFileSync(`${proc}/stat`, "utf8"), allowed),
    own: processTicks(readFileSync(`${proc}/self/stat`, "utf8")),
    waits: threadWaits(`${proc}/self/task`),
    at: performance.now() / 1000,
  };
}

// Keeps node-llama-cpp's thread budget at the free cores, sampled four times
// a second; the library hands each decode at most that many threads. The
// first budget comes from `since` (a sample taken when the process started:
// its own loading does not count against it), so a reply begun at once gets
// no more threads than the machine had free meanwhile. Returns a stop
// function. Without /proc it leaves the budget alone.
export function followFreeCores(llama, max, { everyMs = 250, since = null } = {}) {
  let last, allowed;
  try {
    allowed = allowedCpus(readFileSync("/proc/self/status", "utf8"));
    last = sample("/proc", allowed);
  } catch {
    return () => {};
  }
  if (allowed) max = Math.max(1, Math.min(max, allowed.size));
  // One thread whatever the machine does: nothing to follow.
  if (max <= 1) {
    llama.maxThreads = 1;
    return () => {};
  }
  llama.maxThreads = since ? freeCores(since, last, max) : max;
  const timer = setInterval(() => {
    try {
      const next = sample("/proc", allowed);
      llama.maxThreads = freeCores(last, next, max);
      last = next;
    } catch { /* keep the last budget */ }
  }, everyMs);
  timer.unref();
  return () => clearInterval(timer);
}
