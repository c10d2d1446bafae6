// The schedule runner: while the main window's page runs it finds each
// enabled schedule's latest occurrence, and runs it once through the app's
// claim. The app has no timer for schedules; this is it.
//
// Scans may overlap (timer, visibility, terms): running exactly once rests
// on the app's claim, never on this page.
import { signal } from "@preact/signals";
import { fill } from "../strings/language.js";
import { dueBuckets } from "../ledger/ledger-store.js";
import { SCAN_MS, CATCH_UP_MS, isRunnable, lastOccurrence, occurrenceKey } from "./schedule-rules.js";

// Raised at the end of every scan that was not skipped.
export const runsChanged = signal(0);

// Run lines are stored in the run log as they are written here.
export const LINES = {
  cannotAsk: "A scheduled run cannot ask you, so it did not change anything.",
  missed: "Missed while Tolvar was closed. It ran once when Tolvar opened.",
  stopped: "Stopped when Tolvar closed. It will run again next time.",
  nothingSent: "Nothing was sent.",
};

const pad = (n) => String(n).padStart(2, "0");
const localDate = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

export function readLine(dueToday, overdue) {
  const parts = [];
  if (dueToday > 0) parts.push(`${dueToday} due today`);
  if (overdue > 0) parts.push(`${overdue} overdue`);
  return `It read: ${parts.length ? parts.join(", ") : "nothing due"}`;
}

// A stored run line in the page's language: the runner's own lines are kept
// in English, so they are recognised and said again; any other stays as kept.
export function shownRunLine(line, t) {
  const own = Object.keys(LINES).find((k) => LINES[k] === line);
  if (own) return t.runLines[own];
  const read = /^It read: (?:(\d+) due today)?(?:, )?(?:(\d+) overdue)?$/.exec(String(line));
  if (!read) return String(line);
  const parts = [];
  if (read[1]) parts.push(fill(t.runLines.dueToday, { n: Number(read[1]) }));
  if (read[2]) parts.push(fill(t.runLines.overdue, { n: Number(read[2]) }));
  return fill(t.runLines.read, { parts: parts.length ? parts.join(t.runLines.and) : t.runLines.nothingDue });
}

// One occurrence: claimed, started, then finished with its outcome. A claim
// another caller took ends it quietly; a failure after the start finishes
// the run not_run.
export async function runOccurrence(call, schedule, key, caughtUp, now) {
  const claimed = await call("schedule_claim", { scheduleId: schedule.id, occurrenceAt: key });
  if (claimed !== true) return false;
  const runId = await call("schedule_start_run", { scheduleId: schedule.id, occurrenceAt: key, caughtUp });
  const finish = (outcome, lines) => call("schedule_finish_run", { runId, outcome, lines });
  try {
    const tools = await call("schedule_run_tools", {});
    const refused = new Set(tools?.refused ?? []);
    if ((tools?.allowed ?? []).some((name) => refused.has(name))) {
      await finish("not_run", [LINES.cannotAsk]);
      return true;
    }
    const today = localDate(now);
    const list = await call("ledger_due_list", { asOfDate: today });
    const buckets = dueBuckets(Array.isArray(list) ? list : [], today);
    const count = (key) => buckets.find((b) => b.key === key)?.entries.length ?? 0;
    const d = count("due_today");
    const o = count("overdue");
    const lines = caughtUp ? [LINES.missed] : [];
    if (d === 0 && o === 0) await finish("nothing_due", lines);
    else await finish("done", [...lines, readLine(d, o), LINES.nothingSent]);
  } catch {
    await finish("not_run", [LINES.stopped]).catch(() => {});
  }
  return true;
}

// env: call, now() (ms), flagOn(), termsAccepted(), handheld, hidden().
// Answers how many occurrences it ran.
export async function scan(env) {
  if (!env.flagOn()) return 0;
  if ((env.handheld && env.hidden()) || !env.termsAccepted()) return 0;
  let ran = 0;
  try {
    const list = await env.call("schedule_list", {});
    const now = env.now();
    for (const s of Array.isArray(list) ? list : []) {
      if (!s.enabled || !isRunnable(s.expression)) continue;
      const at = lastOccurrence(s.expression, now);
      if (!at) continue;
      const since = Date.parse(s.enabledAt ?? s.createdAt);
      if (!Number.isNaN(since) && at.getTime() <= since) continue;
      const key = occurrenceKey(at);
      if ((await env.call("schedule_is_claimed", { scheduleId: s.id, occurrenceAt: key })) === true) continue;
      if (await runOccurrence(env.call, s, key, now - at.getTime() > CATCH_UP_MS, now)) ran += 1;
    }
  } catch {
    // A failed list, claim or start ends this scan; the next one tries again.
  } finally {
    runsChanged.value += 1;
  }
  return ran;
}

// env as scan's, plus setTimer/clearTimer, onVisible(fn) → off and
// watchTerms(fn(accepted)) → off. Answers the stop function.
export function startScheduleRunner(env) {
  if (!env.flagOn()) return () => {};
  let stopped = false;
  let timer = null;
  const once = () => (stopped ? Promise.resolve(0) : scan(env));
  // Every run still open is closed, not only this page's: only the main
  // window runs schedules, so an open run belongs to a page that went away.
  env.call("schedule_mark_interrupted", {}).catch(() => {}).then(once);
  let wasAccepted = env.termsAccepted();
  const offTerms = env.watchTerms((accepted) => {
    if (accepted && !wasAccepted) once();
    wasAccepted = accepted;
  });
  const offVisible = env.onVisible(() => once());
  const arm = () => {
    timer = env.setTimer(() => {
      if (stopped) return;
      if (!(env.handheld && env.hidden())) once();
      arm();
    }, SCAN_MS);
  };
  arm();
  return () => {
    stopped = true;
    env.clearTimer(timer);
    offTerms();
    offVisible();
  };
}
