// The page's frames held back until a test lets them run, as on a loaded
// machine where the next frame comes late: what a page does on its next
// frame is then seen against what the person did before it.
export function holdFrames(window) {
  let held = [];
  globalThis.requestAnimationFrame = window.requestAnimationFrame = (fn) => { held.push(fn); return held.length; };
  globalThis.cancelAnimationFrame = window.cancelAnimationFrame = (id) => { if (held[id - 1]) held[id - 1] = null; };
  return {
    // A frame is asked for and not yet run.
    waiting: () => held.some(Boolean),
    // Runs the frames asked for, and those they ask for in turn.
    run() {
      for (let round = 0; round < 10 && held.some(Boolean); round++) {
        const now = held;
        held = [];
        for (const fn of now) fn?.(performance.now());
      }
    },
  };
}
