// The page's one copy of the local performance statistics: read once,
// stored after every change; a storage failure leaves them for the session.
import { signal } from "@preact/signals";
import { KEYS, read, write, remove } from "../state/storage.js";
import { addTurn, addVoiceTurn, readStats, resetStats, turnOf } from "./perf-stats.js";

let shared = null;
export function perfStore() {
  if (!shared) {
    const stats = signal(readStats(read(KEYS.perfStats)));
    const store = (next) => {
      stats.value = next;
      if (next.turns.length || next.voiceTurns.length || next.dismissedIds.length) write(KEYS.perfStats, JSON.stringify(next));
      else remove(KEYS.perfStats);
    };
    shared = {
      stats,
      // A finished chat reply; answers whether it was recorded.
      record: (message, timing, name) => {
        const before = stats.peek();
        const next = addTurn(before, turnOf(message, timing, { name }));
        if (next === before) return false;
        store(next);
        return true;
      },
      recordVoice: (engine, sttMs, firstSentenceMs, totalTurnMs) => {
        const before = stats.peek();
        const next = addVoiceTurn(before, engine, sttMs, firstSentenceMs, totalTurnMs);
        if (next !== before) store(next);
      },
      reset: (openIds = []) => store(resetStats(stats.peek(), openIds)),
    };
  }
  return shared;
}
