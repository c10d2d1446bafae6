// KaTeX and the code highlighter come in a file of their own, fetched once
// the first screen is drawn: a first screen shows no formula and no code
// block, and the bundle it waits for is smaller without them. Until the
// file is in, formulas show as their source and code as escaped text, as
// when either fails to render; a view that drew so redraws when it arrives
// (reading `richRenderers.value` subscribes a component).
import { signal } from "@preact/signals";

export const richRenderers = signal(null);

// The renderers come once their style sheet is in too, so no formula is
// drawn unstyled.
export const richLoader = {
  load: async () => {
    const base = window.location.href;
    const [renderers] = await Promise.all([
      import(new URL("/assets/rich-render.js", base).href),
      styleSheet(new URL("/assets/rich-render.css", base).href),
    ]);
    return renderers;
  },
};

let sheet = null;
function styleSheet(href) {
  sheet ??= new Promise((resolve, reject) => {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.crossOrigin = "anonymous";
    link.href = href;
    link.onload = () => resolve();
    link.onerror = () => {
      link.remove();
      sheet = null;
      reject(new Error(`no style sheet ${href}`));
    };
    // Before the page's own sheet, where it stood when it was part of it.
    document.head.insertBefore(link, document.querySelector('link[rel="stylesheet"]'));
  });
  return sheet;
}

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
