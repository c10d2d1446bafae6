// The Today screen's rules: the greeting and the date line, what counts as
// due today, the empty day, the getting-started steps, the history state,
// the shown tab, count badges, where focus goes when an item leaves a list,
// and the quick add's request.
import { dueBuckets } from "../ledger/ledger-store.js";
export { dueTodayList } from "../ledger/ledger-store.js";
import { readExpression, timeText, weekdayName } from "../schedules/schedule-rules.js";
import { fill } from "../strings/language.js";
import { sortThreads } from "../chat/thread-store.js";
import { intlLocale, listText } from "../strings/formats.js";

export const CHANGES_SHOWN = 5;
export const CHANGES_LIMIT = 50;

export function greetingKey(hour) {
  if (hour < 12) return "morning";
  if (hour < 18) return "afternoon";
  return "evening";
}

const EN_DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const EN_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function englishDay(d) {
  return `${EN_DAYS[d.getDay()]} ${d.getDate()} ${EN_MONTHS[d.getMonth()]}`;
}

// The header's date, in local time.
export function dayLine(d, lang) {
  if (lang === "en") return englishDay(d);
  try {
    return d.toLocaleDateString(intlLocale(lang), { weekday: "long", day: "numeric", month: "short" });
  } catch {
    return englishDay(d);
  }
}

// The start of yesterday in local time, in milliseconds.
export function startOfYesterday(now) {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime();
}

// What falls due in the coming week, after today: on Today's Reminders tab
// beside what is due, so a reminder made for later in the week is there.
export function comingUpList(entries, today) {
  return dueBuckets(entries, today).filter((b) => b.key === "next_7_days").flatMap((b) => b.entries);
}

export function isEmptyDay({ loaded, due, changes, review, errors }) {
  return loaded && due === 0 && changes === 0 && review === 0 && !errors.some(Boolean);
}

// The four steps in order; modelReady null means the model's state is not known.
export function startSteps({ modelReady, threads, memories, privacySeen }) {
  const steps = [
    { key: "model", done: modelReady === true, known: modelReady !== null },
    { key: "ask", done: threads > 0, known: true },
    { key: "remember", done: memories > 0, known: true },
    { key: "private", done: !!privacySeen, known: true },
  ];
  return {
    steps,
    done: steps.filter((s) => s.done).length,
    total: steps.length,
    allDone: steps.every((s) => s.done || !s.known),
  };
}

// "has" as soon as either source shows history; "new" only when both are
// known and no search or tag narrows the threads.
export function historyState({ threadCount, threadsLoaded, threadsError, memories, query, tag }) {
  if (threadCount > 0 || memories > 0) return "has";
  if (threadsLoaded && !threadsError && typeof memories === "number" && !String(query ?? "").trim() && !tag) return "new";
  return "unknown";
}

export function shownTab(chosen, { handheld = false } = {}) {
  const tab = chosen ?? "reminders";
  if (tab === "calendar" && !handheld) return "chat";
  return tab;
}

export function badge(n) {
  return n > 99 ? "99+" : String(n);
}

// What the page shows below the header. A day with nothing due still has
// its tabs when there are chats or running schedules to reach from them.
export function phase({ loaded, reviewSettled, empty, history, startOpen, schedules = 0 }) {
  if (!loaded || !reviewSettled || (empty && history === "pending")) return "loading";
  if (empty && (history === "has" || schedules > 0)) return "body";
  if (empty && history === "new" && startOpen) return "start";
  if (empty) return "empty";
  return "body";
}

// Focus after an item left a list: the first follower still present, else
// the first fallback element that exists.
export function focusAfterLeave(followers, present, fallbacks, exists) {
  const here = new Set(present);
  const next = followers.find((id) => here.has(id));
  if (next !== undefined) return { item: next };
  const id = fallbacks.find((f) => exists(f));
  return id ? { element: id } : null;
}

// The continue section: the newest threads that are neither archived nor private.
export function continueThreads(sorted, n = 2) {
  return sorted.filter((t) => !t.archived && !t.private).slice(0, n);
}

// A schedule's line: "Daily at 07:00" for every day, else "Monday, Friday
// at 07:00", the time written as the Schedules settings write and take it;
// an expression of another shape is shown unchanged.
export function scheduleLine(expression, lang, texts) {
  const read = readExpression(expression);
  if (!read) return String(expression ?? "");
  const time = timeText(read.hour, read.minute);
  const days = read.days === null ? null : [...new Set(read.days)];
  if (days === null || days.length === 7) return fill(texts.dailyAt, { time });
  return fill(texts.daysAt, { days: listText(days.map((d) => weekdayName(d, lang, "long")), lang), time });
}

// The built-in one reads in the page's language, as on the Schedules screen.
export function scheduleTitle(schedule, texts) {
  if (schedule?.builtIn) return texts.morningBrief;
  if (schedule?.name) return schedule.name;
  if (schedule?.action === "morning_brief") return texts.morningBrief;
  if (schedule?.action === "what_is_due") return texts.whatIsDue;
  return String(schedule?.expression ?? "");
}

// The history page's rows: the archived list merged with the store's
// threads (the store's newer copy wins), no private ones, in the store's
// order, on the tab picked, matching the query in title or preview.
export function historyRows(storeThreads, archived, { tab, query, title }) {
  const byId = new Map();
  for (const th of archived ?? []) byId.set(th.id, th);
  for (const th of storeThreads ?? []) byId.set(th.id, th);
  const q = String(query ?? "").trim().toLowerCase();
  const all = sortThreads([...byId.values()].filter((th) => !th.private));
  const counts = { all: all.filter((th) => !th.archived).length, archived: all.filter((th) => th.archived).length };
  const rows = all.filter((th) => (tab === "archived") === !!th.archived)
    .filter((th) => !q || title(th).toLowerCase().includes(q) || String(th.preview ?? "").toLowerCase().includes(q));
  return { rows, counts };
}
