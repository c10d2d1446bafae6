// node --test: the wait of a send by pointer for the keys typed before the
// press, on a clock the test moves.
import test from "node:test";
import assert from "node:assert/strict";
import { createKeySettle, KEYS_QUIET_MS, KEYS_WAIT_MAX_MS } from "./key-settle.js";

function clock() {
  let t = 1000;
  let timers = [];
  let seq = 0;
  const c = {
    now: () => t,
    setTimer: (fn, ms) => { const id = ++seq; timers.push({ id, at: t + ms, fn }); return id; },
    clearTimer: (id) => { timers = timers.filter((x) => x.id !== id); },
    // Moves the clock, running each timer that falls due on the way and
    // letting what waits on it run at that time.
    advance: async (ms) => {
      const end = t + ms;
      // A wait that re-arms itself for the same moment would spin here: a fault, told as one.
      for (let runs = 0; ; runs += 1) {
        if (runs > 10000) throw new Error(`timers keep falling due at ${t}`);
        const next = timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!next) break;
        timers = timers.filter((x) => x !== next);
        t = Math.max(t, next.at);
        next.fn();
        await new Promise((r) => setImmediate(r));
      }
      t = end;
    },
  };
  return c;
}

// Runs a press at 1000 and keys arriving at the given delays after it
// (each with its stamp); answers how the wait ended and when.
async function pressThen(keys, { lastKeyBefore = 0 } = {}) {
  const c = clock();
  const s = createKeySettle(c);
  await c.advance(-lastKeyBefore);
  s.key(c.now() - 5);
  await c.advance(lastKeyBefore);
  let ended = null;
  s.settle(1000).then((why) => { ended = { why, at: c.now() - 1000 }; });
  const flush = () => new Promise((r) => setImmediate(r));
  await flush();
  let at = 0;
  for (const k of keys) {
    await c.advance(k.at - at);
    at = k.at;
    if (ended) break;
    s.key(k.stamp);
    await flush();
  }
  if (!ended) await c.advance(KEYS_WAIT_MAX_MS * 2);
  await flush();
  return ended;
}

test("a press waits for the keys typed before it while they keep coming, and no longer", async () => {
  const before = (at) => ({ at, stamp: 900 });
  const cases = [
    // The last key came long before the press: it goes at once.
    ["no key on its way", [], { lastKeyBefore: KEYS_QUIET_MS }, { why: "quiet", at: 0 }],
    // The last key was just handled: the wait lasts the quiet span from it.
    ["a key just before", [], { lastKeyBefore: 10 }, { why: "quiet", at: KEYS_QUIET_MS - 10 }],
    ["keys queued behind the press", [before(20), before(40), before(60)], {}, { why: "quiet", at: 60 + KEYS_QUIET_MS }],
    ["a queued key just within the quiet span", [before(KEYS_QUIET_MS - 1)], {}, { why: "quiet", at: 2 * KEYS_QUIET_MS - 1 }],
    ["a key one past the quiet span is not waited for", [before(KEYS_QUIET_MS + 1)], {}, { why: "quiet", at: KEYS_QUIET_MS }],
    ["a key pressed after the press ends the wait", [before(20), { at: 30, stamp: 1001 }], {}, { why: "after", at: 30 }],
  ];
  for (const [name, keys, opts, want] of cases) assert.deepEqual(await pressThen(keys, opts), want, name);
});

test("keys that never stop (one held down) end the wait at its longest, not one past it", async () => {
  const steady = Array.from({ length: 100 }, (_, i) => ({ at: (i + 1) * (KEYS_QUIET_MS - 1), stamp: 900 }));
  const ended = await pressThen(steady);
  assert.equal(ended.why, "longest");
  assert.ok(ended.at >= KEYS_WAIT_MAX_MS - 1 && ended.at <= KEYS_WAIT_MAX_MS, `ended at ${ended.at}`);
});

test("a second press ends the first one's wait", async () => {
  const c = clock();
  const s = createKeySettle(c);
  s.key(999);
  const first = s.settle(1000);
  const second = s.settle(1001);
  assert.equal(await first, "again");
  await c.advance(KEYS_QUIET_MS);
  assert.equal(await second, "quiet");
});
