// A pointer press can overtake keys typed before it: the window hands the
// page its keys one at a time, each once the page has handled the one
// before, and its pointer presses apart from them. A send by pointer so
// reads the field only once the keys typed before the press are in: those
// queued arrive back to back, so the wait ends at the first key stamped
// after the press, or once no key has come for KEYS_QUIET_MS, and never
// later than KEYS_WAIT_MAX_MS after the press, whatever the page is handed.
export const KEYS_QUIET_MS = 150;
export const KEYS_WAIT_MAX_MS = 5000;

export function createKeySettle({ now = () => performance.now(), setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let lastKeyAt = -Infinity;
  let waiting = null;
  const finish = (why) => {
    const w = waiting;
    waiting = null;
    if (w.timer !== null) clearTimer(w.timer);
    w.resolve(why);
  };
  const arm = () => {
    const w = waiting;
    if (w.timer !== null) clearTimer(w.timer);
    w.timer = null;
    const at = now();
    if (at - w.started >= KEYS_WAIT_MAX_MS) return finish("longest");
    if (at - lastKeyAt >= KEYS_QUIET_MS) return finish("quiet");
    w.timer = setTimer(arm, Math.min(lastKeyAt + KEYS_QUIET_MS, w.started + KEYS_WAIT_MAX_MS) - at);
  };
  return {
    // Every key that reaches the field, with its event's time stamp. True
    // when it was pressed after the press being waited on: that wait is
    // over, and the key belongs to what is typed next.
    key(stamp) {
      lastKeyAt = now();
      if (!waiting) return false;
      if (stamp > waiting.pressStamp) {
        finish("after");
        return true;
      }
      arm();
      return false;
    },
    // Resolves once the keys typed before a press stamped pressStamp are in.
    settle(pressStamp) {
      if (waiting) finish("again");
      return new Promise((resolve) => {
        waiting = { pressStamp, resolve, timer: null, started: now() };
        arm();
      });
    },
  };
}
