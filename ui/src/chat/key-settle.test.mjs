// node --test: the wait of a send by pointer for the keys typed before the
// press, on a clock the test moves, and the page's key fence with a window
// that answers as the test says.
import test from "node:test";
import assert from "node:assert/strict";
import { createKeySettle, keepTypingFocus, keysTypedBefore, KEYS_PUT_MAX_MS, KEYS_WAIT_MAX_MS } from "./key-settle.js";
import { createKeyFence, FENCE_KEY } from "../ipc/key-fence.js";

const flush = () => new Promise((r) => setImmediate(r));

function clock() {
  let t = 0;
  let timers = [];
  let seq = 0;
  return {
    now: () => t,
    setTimer: (fn, ms) => { const id = ++seq; timers.push({ id, at: t + ms, fn }); return id; },
    clearTimer: (id) => { timers = timers.filter((x) => x.id !== id); },
    pending: () => timers.length,
    advance: async (ms) => {
      const end = t + ms;
      for (;;) {
        const next = timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!next) break;
        timers = timers.filter((x) => x !== next);
        t = next.at;
        next.fn();
        await flush();
      }
      t = end;
    },
  };
}

// A fence the test lets through by hand, in the order it was asked for,
// and the window's answers that it put each.
function handFence() {
  const asked = [];
  const puts = [];
  return { asked, puts, fence: (onPut) => { puts.push(onPut); return new Promise((resolve) => asked.push(resolve)); } };
}

// A window target: listeners by type, and keys handed to them as the web
// view hands them, each with whether a later listener (the field) saw it.
function windowTarget() {
  const listeners = new Map();
  return {
    addEventListener: (type, fn, capture) => {
      assert.equal(capture, true, "the fence listens before any field");
      listeners.set(type, [...(listeners.get(type) ?? []), fn]);
    },
    hand(type, key, shiftKey = false) {
      let stopped = false;
      let prevented = false;
      const e = { type, key, shiftKey, preventDefault: () => { prevented = true; }, stopImmediatePropagation: () => { stopped = true; } };
      for (const fn of listeners.get(type) ?? []) fn(e);
      return { reachedField: !stopped, prevented };
    },
  };
}

test("a press waits for its fence, a key pressed after it, or its longest wait, whichever is first", async () => {
  const W = KEYS_WAIT_MAX_MS;
  const P = KEYS_PUT_MAX_MS;
  const cases = [
    // [name, steps after the press, how it ends, when]; "put" is the
    // window's answer that it put the press's fence, "check" its answer to
    // the fence asked once the longest wait ran out.
    ["the fence arrives", [[40, "fence"]], "fence", 40],
    ["keys typed before the press do not end it", [[10, "key", -5], [20, "key", -1], [30, "fence"]], "fence", 30],
    ["a key stamped at the press itself is one typed before it", [[10, "key", 0], [30, "fence"]], "fence", 30],
    ["a key pressed after the press ends it before the fence", [[10, "key", -5], [15, "key", 1], [30, "fence"]], "after", 15],
    ["a key pressed after the press does not lengthen it", [[3000, "key", 1]], "after", 3000],
    ["a key pressed after the press ends it once the fence was put", [[10, "put"], [20, "key", 1]], "after", 20],
    // The page's clock alone: a window that has not answered (a loaded
    // machine stalls it) still holds the keys, however long it takes.
    ["a window that never answers is waited for", [[3 * P, "fence"]], "fence", 3 * P],
    ["a window that answers past the longest wait is waited for", [[W + 100, "put"], [W + 200, "fence"]], "fence", W + 200],
    // Stalled once it put the fence, before it handed the keys over: the
    // keys and then the fence come once it runs again.
    ["a window stalled past the longest wait after its put still hands its keys over",
      [[10, "put"], [10 + P + 5000, "key", -1], [10 + P + 5100, "key", -1], [10 + P + 5200, "fence"]], "fence", 10 + P + 5200],
    ["a window stalled between two keys typed before is waited for",
      [[10, "put"], [100, "key", -5], [100 + 2 * P, "key", -1], [100 + 2 * P + 10, "fence"]], "fence", 100 + 2 * P + 10],
    // A window that runs (it answers the fence asked when the longest wait
    // ran out) and hands nothing over: an input method kept the fence's
    // key, and the wait ends a longest wait after that answer, not before.
    ["a window that answered and handed nothing: a longest wait after its answer",
      [[10, "put"], [10 + P + 50, "check"]], "longest", 10 + 2 * P + 50],
    ["a fence just within that ends it", [[10, "put"], [10 + P + 50, "check"], [10 + 2 * P + 49, "fence"]], "fence", 10 + 2 * P + 49],
    ["a fence one past that is too late", [[10, "put"], [10 + P + 50, "check"], [10 + 2 * P + 51, "fence"]], "longest", 10 + 2 * P + 50],
    ["a window that never put the fence answered the check: the same", [[W + 10, "put"], [W + 20, "check"]], "longest", W + 20 + P],
    ["a key typed before after the check's answer starts the wait again",
      [[10, "put"], [10 + P + 50, "check"], [10 + P + 1000, "key", -1], [10 + 2 * P + 999, "fence"]], "fence", 10 + 2 * P + 999],
  ];
  for (const [name, steps, why, at] of cases) {
    const c = clock();
    const f = handFence();
    const press = 100;
    const s = createKeySettle(press, { fence: f.fence, setTimer: c.setTimer, clearTimer: c.clearTimer });
    let ended = null;
    s.ended.then((w) => { ended = { why: w, at: c.now() }; });
    await flush();
    const owners = [];
    for (const [when, kind, stamp] of steps) {
      await c.advance(when - c.now());
      if (when <= at) assert.equal(ended, null, `${name}: it ended before ${kind} at ${when}`);
      if (kind === "fence") f.asked[0]("fence");
      else if (kind === "put") f.puts[0]();
      else if (kind === "check") {
        assert.equal(f.puts.length, 2, `${name}: no fence was asked once the longest wait ran out`);
        f.puts[1]();
      } else owners.push(s.key(press + stamp));
      await flush();
    }
    await c.advance(4 * P);
    assert.deepEqual(ended, { why, at }, name);
    assert.equal(c.pending(), 0, `${name}: no timer is left behind`);
    assert.ok(f.asked.length <= 2, `${name}: more than one fence asked again`);
    const after = steps.filter((x) => x[1] === "key").map((x) => x[2] > 0);
    assert.deepEqual(owners, after, `${name}: only a key pressed after the press belongs to the next text`);
  }
});

test("a window that puts no fence ends the wait at once", async () => {
  const c = clock();
  const s = createKeySettle(100, { fence: () => Promise.resolve("refused"), setTimer: c.setTimer, clearTimer: c.clearTimer });
  assert.equal(await s.ended, "refused");
  assert.equal(c.pending(), 0);
});

test("each fence key answers the oldest fence owed, and the field never sees one", async () => {
  const target = windowTarget();
  const asks = [];
  const fence = createKeyFence({ target, ask: (args) => new Promise((resolve, reject) => asks.push({ resolve, reject, args })) });
  const got = [];
  const first = fence.next().then((w) => got.push(["first", w]));
  const second = fence.next().then((w) => got.push(["second", w]));
  await flush();
  assert.deepEqual(asks.map((a) => a.args), [{ marked: false }, { marked: true }], "each wait asks the window, every other one marked");
  // A key typed before the fence goes on to the field.
  assert.deepEqual(target.hand("keydown", "a"), { reachedField: true, prevented: false });
  assert.deepEqual(target.hand("keydown", FENCE_KEY), { reachedField: false, prevented: true });
  assert.deepEqual(target.hand("keyup", FENCE_KEY), { reachedField: false, prevented: true });
  await first;
  assert.deepEqual(got, [["first", "fence"]]);
  assert.deepEqual(target.hand("keydown", FENCE_KEY, true), { reachedField: false, prevented: true });
  await second;
  assert.deepEqual(got, [["first", "fence"], ["second", "fence"]]);
  // With no fence owed a person's own key of that name goes on.
  assert.deepEqual(target.hand("keyup", FENCE_KEY, true), { reachedField: false, prevented: true }, "the second fence's release");
  assert.deepEqual(target.hand("keydown", FENCE_KEY), { reachedField: true, prevented: false });
  assert.deepEqual(target.hand("keyup", FENCE_KEY), { reachedField: true, prevented: false });
});

test("a refused fence answers at once and owes no key, so the next fence key is the next fence's", async () => {
  const target = windowTarget();
  const answers = [(r, j) => j("the window is gone"), (r) => r(null)];
  const fence = createKeyFence({ target, ask: () => new Promise((r, j) => answers.shift()(r, j)) });
  const told = [];
  assert.equal(await fence.next(() => told.push("first")), "refused");
  let later = null;
  fence.next(() => told.push("second")).then((w) => { later = w; });
  await flush();
  assert.equal(later, null, "it waits for its key");
  assert.deepEqual(told, ["second"], "only the fence the window answered it put was told put");
  assert.equal(target.hand("keydown", FENCE_KEY).reachedField, false);
  await flush();
  assert.equal(later, "fence");
  // A window with no bridge at all refuses as well.
  const none = createKeyFence({ target: windowTarget(), ask: () => { throw new Error("the app bridge is not available"); } });
  assert.equal(await none.next(), "refused");
});

test("presses at two buttons wait each on its own, and a key after a press ends only that press's wait", async () => {
  const c = clock();
  const f = handFence();
  const listeners = new Set();
  const target = {
    addEventListener: (type, fn, capture) => { assert.equal(capture, true); listeners.add(fn); },
    removeEventListener: (type, fn) => { listeners.delete(fn); },
  };
  const key = (timeStamp) => { for (const fn of [...listeners]) fn({ type: "keydown", timeStamp }); };
  const opts = { fence: f.fence, target, setTimer: c.setTimer, clearTimer: c.clearTimer };
  const ended = {};
  // Each wait is handed the key that ended it, and only that one.
  const later = { first: [], second: [] };
  keysTypedBefore({ detail: 1, timeStamp: 100 }, { ...opts, later: (e) => later.first.push(e.timeStamp) }).then((w) => { ended.first = w; });
  keysTypedBefore({ detail: 1, timeStamp: 200 }, { ...opts, later: (e) => later.second.push(e.timeStamp) }).then((w) => { ended.second = w; });
  await flush();
  assert.deepEqual(ended, {}, "the second press ended the first one's wait");
  key(150);
  await flush();
  assert.deepEqual(ended, { first: "after" }, "a key between the presses ends the first's wait alone");
  key(160);
  key(190);
  assert.deepEqual(later, { first: [150], second: [] }, "a key typed before the second press, or after the first's wait, was handed on");
  f.asked[1]("fence");
  await flush();
  assert.deepEqual(ended, { first: "after", second: "fence" });
  assert.equal(listeners.size, 0, "a wait that ended still listens to keys");
  assert.equal(c.pending(), 0);
  // A press by key is in order behind the keys: no fence is asked.
  assert.equal(await keysTypedBefore({ detail: 0, timeStamp: 300 }, opts), "in order");
  assert.equal(f.asked.length, 2);
});

test("a press keeps the keyboard only in a field typed into, and only for the main button", () => {
  const cases = [
    // [focused element, its type, button, kept]
    ["textarea", null, 0, true],
    ["input", "text", 0, true],
    ["input", "search", 0, true],
    ["input", "password", 0, true],
    ["input", "range", 0, true],
    ["input", "text", 2, false],
    ["input", "checkbox", 0, false],
    ["input", "radio", 0, false],
    ["button", null, 0, false],
    [null, null, 0, false],
  ];
  const saved = globalThis.document;
  try {
    for (const [tagName, type, button, kept] of cases) {
      globalThis.document = { activeElement: tagName ? { tagName: tagName.toUpperCase(), type: type ?? "" } : null };
      let prevented = false;
      keepTypingFocus({ button, preventDefault: () => { prevented = true; } });
      assert.equal(prevented, kept, `${tagName} ${type} button ${button}`);
    }
  } finally {
    globalThis.document = saved;
  }
});

// An input method that keeps a press's fence key: the next fence's key,
// marked apart from it, ends both, so only that press waits out its
// longest wait, where each later key answered the fence owed before it for
// good and every later press by the pointer waited out its own. A press
// whose check's key is kept too gives both fences up when its wait ends.
test("a fence key an input method kept holds no later press for its longest wait", async () => {
  const P = KEYS_PUT_MAX_MS;
  for (const [name, keptPress, keptCheck] of [
    ["the first press's key kept", [0], []],
    ["every other press's key kept", [0, 2, 4], []],
    ["two presses' keys kept in a row", [1, 2], []],
    ["a press's key and its check's kept", [1], [1]],
    ["two presses' keys and their checks' kept in a row", [0, 1], [0, 1]],
  ]) {
    const target = windowTarget();
    const asks = [];
    const fence = createKeyFence({ target, ask: (args) => { asks.push(args.marked); return Promise.resolve(null); } });
    // The newest fence's key as the window puts it.
    const handNewest = () => {
      target.hand("keydown", FENCE_KEY, asks.at(-1));
      target.hand("keyup", FENCE_KEY, asks.at(-1));
    };
    const ended = [];
    for (let n = 0; n < 6; n += 1) {
      const c = clock();
      let how = null;
      const s = createKeySettle(100 * (n + 1), { fence: (onPut) => fence.next(onPut), setTimer: c.setTimer, clearTimer: c.clearTimer });
      s.ended.then((w) => { how = w; });
      await flush();
      if (!keptPress.includes(n)) handNewest();
      await flush();
      if (how === null) {
        // Its longest wait runs out and the window puts the check.
        await c.advance(P);
        if (!keptCheck.includes(n)) handNewest();
        await flush();
      }
      if (how === null) await c.advance(P);
      ended.push([how, c.now()]);
    }
    const want = [0, 1, 2, 3, 4, 5].map((n) =>
      !keptPress.includes(n) ? ["fence", 0] : keptCheck.includes(n) ? ["longest", 2 * P] : ["fence", P]);
    assert.deepEqual(ended, want, name);
  }
});
