// A pointer press can overtake keys typed before it: the window hands the
// page its keys one at a time, each once the page has handled the one
// before, and its pointer presses apart from them. A send by pointer so
// reads the field only once the keys typed before the press are in: the
// wait ends when the window's key fence, asked for at the press, arrives
// behind them, or at the first key stamped after the press (which comes
// after every key typed before it), and never later than KEYS_WAIT_MAX_MS
// after the press, whatever the page is handed. A window that puts no
// fence has no keys held back: the wait ends at once.
export const KEYS_WAIT_MAX_MS = 5000;

export function createKeySettle({ fence, setTimer = setTimeout, clearTimer = clearTimeout }) {
  let waiting = null;
  const finish = (w, why) => {
    if (waiting !== w) return;
    waiting = null;
    clearTimer(w.timer);
    w.resolve(why);
  };
  return {
    // Every key that reaches the field, with its event's time stamp. True
    // when it was pressed after the press being waited on: that wait is
    // over, and the key belongs to what is typed next.
    key(stamp) {
      const w = waiting;
      if (!w || stamp <= w.pressStamp) return false;
      finish(w, "after");
      return true;
    },
    // Resolves once the keys typed before a press stamped pressStamp are in.
    settle(pressStamp) {
      if (waiting) finish(waiting, "again");
      return new Promise((resolve) => {
        const w = { pressStamp, resolve, timer: null };
        waiting = w;
        w.timer = setTimer(() => finish(w, "longest"), KEYS_WAIT_MAX_MS);
        fence().then((why) => finish(w, why));
      });
    },
  };
}
