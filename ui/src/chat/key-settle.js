// A pointer press can overtake keys typed before it: the window hands the
// page its keys one at a time, each once the page has handled the one
// before, and its pointer presses apart from them. A send by pointer so
// reads the field only once the keys typed before the press are in: the
// wait ends when the window's key fence, asked for at the press, arrives
// behind them, or at the first key stamped after the press (which comes
// after every key typed before it). A key that an input method kept would
// hold the press for ever, so the wait has a longest wait too, counted from
// the press, the last key typed before it or the window's last answer:
// KEYS_WAIT_MAX_MS until the window says it has put the fence, and then
// KEYS_PUT_MAX_MS. The page's clock alone never ends it: a window that a
// loaded machine stalls still holds the keys, and hands them over once it
// runs again. So when the longest wait runs out, the window is asked for
// another fence, and only a window that answered it and then handed over
// nothing for a longest wait more has no keys left for the press. A window
// that puts no fence has no keys held back: the wait ends at once.
import { useCallback, useRef } from "preact/hooks";
import { keyFence } from "../ipc/key-fence.js";
import { dimmedProps } from "../components/dimmed.js";

export const KEYS_WAIT_MAX_MS = 5000;
export const KEYS_PUT_MAX_MS = 30000;

// The wait of one press stamped pressStamp. Its own for each press, so
// nothing but its fences, its keys and its clock ends it: a second press
// meanwhile (a double click) waits on its own or not at all.
export function createKeySettle(pressStamp, { fence, setTimer = setTimeout, clearTimer = clearTimeout }) {
  let resolve;
  let timer = null;
  let over = false;
  const ended = new Promise((r) => { resolve = r; });
  // Its fences' answers: at its longest wait their keys count as lost.
  const asked = [];
  const finish = (why) => {
    if (over) return;
    over = true;
    clearTimer(timer);
    if (why === "longest") for (const answer of asked) answer.forget?.();
    resolve(why);
  };
  const ask = (onPut) => {
    const answer = fence(onPut);
    asked.push(answer);
    return answer;
  };
  // Whether the window said it put the press's fence; whether it answered
  // a later one, asked since the last key typed before, and while it owes
  // that answer.
  let put = false;
  let checked = false;
  let checking = false;
  const longest = () => {
    clearTimer(timer);
    timer = setTimer(ranOut, put ? KEYS_PUT_MAX_MS : KEYS_WAIT_MAX_MS);
  };
  const answered = (check) => () => {
    if (over) return;
    if (check) {
      checking = false;
      checked = true;
    } else put = true;
    longest();
  };
  function ranOut() {
    timer = null;
    if (checked) return finish("longest");
    // The window answers once it runs; its answer starts the clock again.
    if (checking) return;
    checking = true;
    ask(answered(true)).then(finish);
  }
  longest();
  ask(answered(false)).then(finish);
  return {
    // Resolves once the keys typed before the press are in.
    ended,
    // Every key that reaches the page, with its event's time stamp. True
    // when it was pressed after the press waited on: the wait is over, and
    // the key belongs to what is typed next.
    key(stamp) {
      if (over) return false;
      if (stamp <= pressStamp) {
        checked = false;
        longest();
        return false;
      }
      finish("after");
      return true;
    },
  };
}

// The wait of every button that reads what was just typed: a press by the
// pointer (a click whose detail counts presses) waits for the keys typed
// before it, each press on its own, so a second button pressed meanwhile
// never cuts the first one's wait short. A press by key (detail 0) came in
// order behind the keys: it goes at once.
export function keysTypedBefore(press, options) {
  if (!press || !(press.detail > 0)) return Promise.resolve("in order");
  return keysStampedBefore(press.timeStamp, options);
}

// `later(e)`, if given, is handed the key that ended the wait by being
// pressed after the press, before the field it was typed into sees it.
function keysStampedBefore(stamp, { fence = (onPut) => keyFence().next(onPut), target = window, later = null, ...timers } = {}) {
  const wait = createKeySettle(stamp, { fence, ...timers });
  const key = (e) => { if (wait.key(e.timeStamp)) later?.(e); };
  target.addEventListener("keydown", key, true);
  return wait.ended.finally(() => target.removeEventListener("keydown", key, true));
}

// A button's click handler that runs fn, as last drawn (so with the state
// the keys set), once the keys typed before the press are in. Presses while
// one waits are that press again, and so is a double click's second press
// (its detail counts 2 or more) however late it comes: a double click acts
// once, on a loaded page or a quick one.
//
// A button that waits for a field's text (empty, or the same as before) is
// drawn dimmed, never disabled: a disabled button drops the click, and a
// press that overtook the keys finds it still drawn as before them. So the
// press is taken, and only once the keys are in is dimmed judged, as last
// drawn from the whole text: still dimmed, fn does not run and why (the
// form's own line saying what is missing), if given, runs instead. later,
// if given, is handed the first key pressed after the press (see
// keysStampedBefore), which fn does not wait for.
export function useAfterKeys(fn, { dimmed = false, why = null, later = null } = {}) {
  const latest = useRef(null);
  latest.current = { fn, dimmed, why, later };
  const waiting = useRef(false);
  return useCallback((press) => {
    if (waiting.current || press?.detail > 1) return undefined;
    waiting.current = true;
    return keysTypedBefore(press, { later: (e) => latest.current.later?.(e) }).finally(() => { waiting.current = false; }).then(() => {
      const now = latest.current;
      return now.dimmed ? now.why?.() : now.fn();
    });
  }, []);
}

// A field's onBlur that saves it: a press elsewhere can take the focus
// before the keys typed ahead of it are in, and those keys would land where
// the press put the focus. The save so waits as a press's does, however the
// focus left (a Tab came in order and its wait is short); a key typed before
// the focus left that comes meanwhile is given back to the field, and once
// the wait is over the focus goes on where the press sent it. save runs, as
// last drawn, with the field's whole text.
export function useSaveOnBlur(save) {
  const latest = useRef(save);
  latest.current = save;
  const waiting = useRef(false);
  return useCallback((blur) => {
    // The blurs of the field given its keys back and then left again.
    if (waiting.current) return undefined;
    waiting.current = true;
    const field = blur.currentTarget;
    const left = blur.timeStamp;
    let away = null;
    const giveBack = (e) => {
      if (e.timeStamp > left || !field.isConnected || document.activeElement === field) return;
      if (!away) away = document.activeElement;
      field.focus();
    };
    window.addEventListener("keydown", giveBack, true);
    return keysStampedBefore(left)
      .finally(() => window.removeEventListener("keydown", giveBack, true))
      .then(() => {
        const text = field.value;
        if (away && document.activeElement === field) {
          if (away.isConnected && away !== document.body) away.focus();
          else field.blur();
        }
        waiting.current = false;
        return latest.current(text);
      });
  }, []);
}

// A form sent by its submit button, as useAfterKeys: the button's click,
// which the form's submit follows, is the press waited on. Enter in a field
// submits with a click of detail 0 (or none), which goes at once, and is
// judged as a click is (a dimmed submit button no longer stops it). Spread
// `press` on the submit button, which draws it dimmed, and give `submit` to
// the form.
export function useSubmitAfterKeys(fn, gate) {
  const pressed = useRef(null);
  const after = useAfterKeys(fn, gate);
  const submit = useCallback((e) => {
    e.preventDefault();
    const press = pressed.current;
    pressed.current = null;
    return after(press);
  }, [after]);
  return { submit, press: { onClick: (e) => { pressed.current = e; }, onMouseDown: keepTypingFocus, ...dimmedProps(gate?.dimmed) } };
}

// The pointer press on such a button leaves the keyboard in the field being
// typed into: keys typed before the press that come in after it land there,
// not on the button (where a space would press it again). A slider is typed
// into with its arrows, and the button waits for them too.
const NOT_TYPED = new Set(["button", "checkbox", "color", "file", "image", "radio", "reset", "submit"]);
export function keepTypingFocus(e) {
  const at = document.activeElement;
  const typed = at?.tagName === "TEXTAREA" || (at?.tagName === "INPUT" && !NOT_TYPED.has(at.type));
  if (e.button === 0 && typed) e.preventDefault();
}
