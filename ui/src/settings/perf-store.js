// The page's one copy of the local performance statistics: read once,
// stored after every change; a storage failure leaves them for the session.
import { signal } from "@preact/signals";
import { KEYS, read, write, remove } from "../state/storage.js";
import { addTurn, addVoiceTurn, readStats, resetStats, turnOf } from "./perf-stats.js";
import { HEAT_LIMIT_MS, heatReading, noteHeat } from "./perf-health.js";

let shared = null;
export function perfStore() {
  if (!shared) {
    const stats = signal(readStats(read(KEYS.perfStats)));
    const store = (next) => {
      stats.value = next;
      if (next.turns.length || next.voiceTurns.length || next.dismissedIds.length || next.warmEvents || next.hotEvents) write(KEYS.perfStats, JSON.stringify(next));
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
      // The last heat level ("cool", "warm", "hot" or "unavailable") and when.
      heat: signal({ level: "unavailable", at: null }),
      // One heat reading; a failure or a reading slower than 4 s is unavailable.
      readHeat: async (call, { limitMs = HEAT_LIMIT_MS, now = Date.now } = {}) => {
        let timer = null;
        const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), limitMs); });
        let reply = null;
        try {
          reply = await Promise.race([call("heat_state", {}), late]);
        } catch {
          reply = null;
        } finally {
          clearTimeout(timer);
        }
        const level = heatReading(reply);
        const before = shared.heat.peek().level;
        shared.heat.value = { level, at: now() };
        const next = noteHeat(stats.peek(), before, level);
        if (next !== stats.peek()) store(next);
        return level;
      },
    };
  }
  return shared;
}
