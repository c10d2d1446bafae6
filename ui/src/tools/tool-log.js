// The tool log's rules: the words of a row, its meta line, and paging by the
// oldest shown row (its time and id, so rows sharing that millisecond are
// neither skipped nor listed twice).
import { signal, batch } from "@preact/signals";
import { fill } from "../strings/language.js";
import { sameAnswer } from "../ipc/client.js";

export const PAGE = 50;

export function metaLine(row, t, when) {
  const parts = [when(row.createdMs)];
  const effect = t.effect[row.effect];
  if (effect) parts.push(effect);
  const approver = t.approver[row.approvedBy];
  if (approver) parts.push(`${t.approvedBy}: ${approver}`);
  return parts.join(" · ");
}

export function olderArgs(rows) {
  const last = rows[rows.length - 1];
  return last ? { limit: PAGE, beforeMs: last.createdMs, beforeId: last.id } : { limit: PAGE };
}

export function appendOlder(rows, page) {
  const seen = new Set(rows.map((r) => r.id));
  return [...rows, ...page.filter((r) => r && !seen.has(r.id))];
}

export function clearedNote(n, t) {
  if (Number(n) === 1) return t.clearedOne;
  return Number(n) > 0 ? fill(t.cleared, { n }) : t.nothingToClear;
}

// `call` sends a command; `texts()` gives the log's table in the current
// language.
export function createToolLog(call, texts) {
  const rows = signal([]);
  const loading = signal(false);
  const failed = signal(false);
  const more = signal(false);
  const busy = signal(false);
  const clearing = signal(false);
  const note = signal(null);
  // Whether any read has answered: until then the log is loading, after it
  // a read again keeps what it showed until its answer differs.
  const known = signal(false);
  let generation = 0;

  async function load() {
    const mine = ++generation;
    batch(() => {
      loading.value = true;
      failed.value = false;
    });
    try {
      const page = await call("tools_action_log_list", { limit: PAGE });
      if (mine !== generation) return;
      const list = Array.isArray(page) ? page : [];
      batch(() => {
        if (!sameAnswer(rows.peek(), list)) rows.value = list;
        more.value = list.length === PAGE;
        known.value = true;
      });
    } catch {
      if (mine === generation) batch(() => {
        failed.value = true;
        known.value = true;
      });
    } finally {
      if (mine === generation) loading.value = false;
    }
  }

  async function older() {
    if (busy.peek() || !more.peek()) return;
    const mine = generation;
    busy.value = true;
    try {
      const page = await call("tools_action_log_list", olderArgs(rows.peek()));
      if (mine !== generation) return;
      const list = Array.isArray(page) ? page : [];
      batch(() => {
        rows.value = appendOlder(rows.peek(), list);
        more.value = list.length === PAGE;
      });
    } catch {
      if (mine === generation) failed.value = true;
    } finally {
      busy.value = false;
    }
  }

  async function clear() {
    if (busy.peek() || clearing.peek() || rows.peek().length === 0) return;
    batch(() => {
      clearing.value = true;
      note.value = null;
    });
    try {
      const removed = await call("tools_action_log_clear", {});
      note.value = clearedNote(removed, texts());
    } catch {
      note.value = texts().clearFailed;
    }
    clearing.value = false;
    await load();
  }

  return { rows, loading, failed, more, busy, clearing, note, known, load, older, clear };
}
