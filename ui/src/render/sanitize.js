// Every block of rendered HTML passes here before it reaches the page:
// HTML and SVG survive, scripts, event attributes and unsafe addresses do
// not. MathML stays off (formulas are KaTeX's HTML).
import createDOMPurify from "dompurify";

const profiles = { html: { USE_PROFILES: { html: true, svg: true } }, simple: { USE_PROFILES: { html: true } } };
const purifiers = new WeakMap();

function purifier(win) {
  let p = purifiers.get(win);
  if (!p) {
    p = createDOMPurify(win);
    purifiers.set(win, p);
  }
  return p;
}

export function makeSanitizer(win = globalThis.window, profile = "html") {
  return (html) => purifier(win).sanitize(html, profiles[profile]);
}
