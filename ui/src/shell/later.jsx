// The code of the screens but chat, of what chat opens on demand, of the
// dialogs and of the palette comes in a file of its own (later-code.js),
// asked for once the shell is painted or as soon as something wants it
// sooner: the shell draws after parsing only its own code. What wants it
// before it is in draws nothing and redraws when it arrives (reading
// `laterCode.value` subscribes).
import { signal } from "@preact/signals";

export const laterCode = signal(null);

let pending = null;
const ready = [];

// Resolves to the module. A failed fetch is asked again at the next call.
export function loadLater() {
  if (laterCode.peek()) return Promise.resolve(laterCode.peek());
  pending ??= import("./later-code.js").then(
    (code) => {
      laterCode.value = code;
      for (const action of ready.splice(0)) action(code);
      return code;
    },
    (error) => {
      pending = null;
      throw error;
    },
  );
  return pending;
}

// Runs `action(code)` once the module is in, at once when it is; the
// answer stops it (and what the action returned, if it returned a stop).
export function whenLater(action) {
  let live = true;
  let stop = null;
  const run = (code) => {
    if (live) stop = action(code) ?? null;
  };
  if (laterCode.peek()) run(laterCode.peek());
  else ready.push(run);
  return () => {
    live = false;
    stop?.();
  };
}

// One component of the module, drawn once it is in. A screen or panel the
// person opened asks for the module at once (`wanted`); what is always
// mounted (the dialogs, the palette) waits for the fetch after the paint.
export function Later({ name, wanted = false, ...props }) {
  const code = laterCode.value;
  if (!code) {
    if (wanted) loadLater().catch(() => {});
    return null;
  }
  const Component = code[name];
  return <Component {...props} />;
}
