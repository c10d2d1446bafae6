// The key fence: the window puts one key it never otherwise sends behind
// every key it has received, and the page sees that key only once the keys
// before it are in (the window hands them over one at a time, in order).
// Its one rule: while a fence is owed, that key is the page's own, so no
// field and no other handler sees it; a key of that name pressed by a
// person when none is owed goes on as any key does.
//
// Every other fence is asked for marked (the window puts it with Shift), so
// a fence key that never comes (an input method kept it) is told from the
// next one: a key ends the oldest fence owed of its mark and every fence
// owed before it, whose keys, put ahead of it, are then all in or lost.
import { invoke } from "./client.js";

// The name of the window's fence key.
export const FENCE_KEY = "F20";

export function createKeyFence({ target, ask }) {
  // The fences asked for whose key has not come, oldest first.
  const owed = [];
  // Releases of fence keys still to come.
  let ups = 0;
  let asked = 0;
  const swallow = (e) => {
    if (e.key !== FENCE_KEY) return;
    if (e.type === "keydown" && owed.length) {
      const mine = owed.findIndex((entry) => entry.marked === e.shiftKey);
      for (const entry of owed.splice(0, mine < 0 ? 1 : mine + 1)) entry.resolve("fence");
      ups += 1;
    } else if (e.type === "keyup" && ups) ups -= 1;
    else return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  target.addEventListener("keydown", swallow, true);
  target.addEventListener("keyup", swallow, true);
  return {
    // Resolves "fence" once every key the window had received before the
    // call is in, or "refused" when the window puts no fence. onPut, if
    // given, is told when the window answers that it put the fence; the
    // answer's forget() gives the fence up.
    next(onPut = null) {
      const entry = { resolve: null, marked: asked % 2 === 1 };
      asked += 1;
      const drop = () => {
        const at = owed.indexOf(entry);
        if (at >= 0) owed.splice(at, 1);
      };
      const answer = new Promise((resolve) => {
        entry.resolve = resolve;
        owed.push(entry);
        Promise.resolve().then(() => ask({ marked: entry.marked })).then(() => onPut?.(), () => {
          drop();
          resolve("refused");
        });
      });
      // A wait that took its keys as lost owes the fence no more: its key
      // is lost with them, and would otherwise answer a later fence's place.
      answer.forget = drop;
      return answer;
    },
  };
}

let pageFence = null;

// The page's one fence: one stream of fence keys, however many ask.
export function keyFence() {
  if (!pageFence) pageFence = createKeyFence({ target: window, ask: (args) => invoke("plugin:window|key_fence", args) });
  return pageFence;
}
