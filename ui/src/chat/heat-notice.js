// The chat's heat notice: the app's heat level read every five seconds
// while the chat view is mounted, and what the notice shows. One rule: the
// thermal guard decides what critical heat does: on, a streaming reply is
// stopped and shown as paused; off, the notice only warns.
import { signal } from "@preact/signals";

export const HEAT_POLL_MS = 5000;

const levelOf = (reply) => (reply === "serious" || reply === "critical" ? reply : "none");

// env: call (the command client's), streaming() (the id of a reply still
// streaming, or "" for one without an id yet, or null), stop() (the reply's
// Stop), guard() (the thermal guard is on).
export function createHeatNotice(env) {
  const s = { notice: signal(null) };
  let last = "none";
  let latched = false;

  // Applies one reading; answers whether a reply was stopped by it.
  s.step = (reply) => {
    const level = levelOf(reply);
    const before = last;
    last = level;
    const shown = s.notice.peek();
    if (level === "none") {
      latched = false;
      s.notice.value = null;
      return false;
    }
    if (level === "serious") {
      if (before !== "serious") latched = false;
      if (shown?.kind === "serious") return false;
      s.notice.value = latched ? null : { kind: "serious" };
      return false;
    }
    if (before !== "critical") latched = false;
    const running = env.streaming();
    let stopped = false;
    if (running !== null && env.guard()) {
      latched = false;
      env.stop();
      stopped = true;
    }
    if (shown?.kind === "critical") {
      if (stopped) s.notice.value = { kind: "critical", paused: true, pausedReplyId: running || null };
    } else if (!latched) {
      s.notice.value = { kind: "critical", paused: stopped, pausedReplyId: stopped ? running || null : null };
    }
    return stopped;
  };

  s.dismiss = () => {
    s.notice.value = null;
    latched = true;
  };

  // Reads at once, then every five seconds; answers the stop.
  s.watch = ({ setInterval: every = setInterval, clearInterval: clear = clearInterval } = {}) => {
    let live = true;
    const read = async () => {
      try {
        const reply = await env.call("heat_state", {});
        if (live) s.step(reply);
      } catch {
        // A failed reading changes nothing.
      }
    };
    read();
    const id = every(read, HEAT_POLL_MS);
    return () => {
      live = false;
      clear(id);
    };
  };

  return s;
}

// The lighter model critical heat offers: among the installed models, not
// the current one, none that cannot run here or is too big, the smallest.
export function lighterModel(models, currentId) {
  const size = (m) => (Number(m?.sizeBytes) > 0 ? Number(m.sizeBytes) : Infinity);
  const fit = (Array.isArray(models) ? models : []).filter((m) =>
    m && typeof m.id === "string" && m.id !== currentId && m.runsHere !== false && m.fit !== "tooBig");
  return fit.sort((a, b) => size(a) - size(b))[0] ?? null;
}

// Moves the open chat to the lighter model: the notice goes, and a reply the
// heat paused is written again by it. A refusal leaves the notice and shows
// in the chat. store: the chat store.
export async function useLighterModel(heat, store, model) {
  const threadId = store.openThreadId.peek();
  const notice = heat.notice.peek();
  if (!threadId || !model) return false;
  await store.chooseModel(model.id);
  if (store.selectedModelKey.peek() !== model.id) return false;
  heat.notice.value = null;
  if (notice?.kind === "critical" && notice.paused && notice.pausedReplyId) {
    await store.loadMessages(threadId);
    await store.regenerateReply(notice.pausedReplyId);
  }
  return true;
}
