// KaTeX and the code highlighter come in a file of their own, fetched once
// the first screen is drawn: a first screen shows no formula and no code
// block, and the bundle it waits for is smaller without them. Until the
// file is in, formulas show as their source and code as escaped text, as
// when either fails to render; a view that drew so redraws when it arrives
// (reading `richRenderers.value` subscribes a component).
import { signal } from "@preact/signals";

export const richRenderers = signal(null);

export const richLoader = {
  load: () => import(new URL("/assets/rich-render.js", window.location.href).href),
};

let pending = null;

// Resolves to the renderers, or null when the file did not come (a later
// call tries again).
export function loadRich() {
  if (richRenderers.peek()) return Promise.resolve(richRenderers.peek());
  if (!pending) {
    pending = Promise.resolve().then(() => richLoader.load()).then(
      (renderers) => {
        richRenderers.value = renderers;
        return renderers;
      },
      () => {
        pending = null;
        return null;
      },
    );
  }
  return pending;
}

// How many formulas and code blocks were drawn plain for want of the file:
// a renderer that caches what it drew compares the count to know it must
// draw again.
let misses = 0;
export function noteMissingRenderers() {
  misses += 1;
}
export function missingRendererCount() {
  return misses;
}
