// Page modules bundled as the page bundles them (Preact's JSX, styles and
// fonts left out, test hooks off), for tests that draw them in jsdom.
import assert from "node:assert/strict";
import { build } from "esbuild";
import { JSDOM } from "jsdom";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// The bundle's text; `contents` is a module of re-exports resolved from `resolveDir`.
export async function bundleText(contents, resolveDir) {
  const result = await build({
    stdin: { contents, resolveDir, loader: "js" },
    bundle: true, format: "esm", write: false, jsx: "automatic", jsxImportSource: "preact", outdir: tmpdir(),
    loader: { ".css": "empty", ".woff2": "empty", ".woff": "empty", ".ttf": "empty" },
    define: { __TOLVAR_TEST_HOOKS__: "false" }, logLevel: "silent",
  });
  return result.outputFiles.find((f) => f.path.endsWith(".js")).text;
}

// The bundle imported once; each call is a module of its own.
export async function importBundled(contents, resolveDir) {
  const dir = mkdtempSync(join(tmpdir(), "tolvar-bundle-"));
  const file = join(dir, "bundle.mjs");
  try {
    writeFileSync(file, await bundleText(contents, resolveDir));
    return await import(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Makes a jsdom window the page's globals, as bundled page modules expect
// them: frames run as zero-delay timers and no media query matches.
export function useWindowAsPage(window) {
  window.matchMedia = () => ({ matches: false, addEventListener: () => {}, removeEventListener: () => {} });
  window.requestAnimationFrame = (fn) => setTimeout(fn, 0);
  window.cancelAnimationFrame = (id) => clearTimeout(id);
  for (const name of ["window", "document", "navigator", "HTMLElement", "Node", "Event", "CustomEvent", "KeyboardEvent", "MouseEvent",
    "MutationObserver", "requestAnimationFrame", "cancelAnimationFrame", "localStorage", "getComputedStyle"]) {
    Object.defineProperty(globalThis, name, { value: name === "window" ? window : window[name], configurable: true, writable: true });
  }
}

// A jsdom page of one empty #root, made the page's globals, behind an app
// that answers every command with nothing: for a test that draws what it
// hands the view itself. `attributes` are the html element's (lang, dir).
export function quietPage(attributes = "") {
  const dom = new JSDOM(`<!doctype html><html${attributes ? ` ${attributes}` : ""}><body><div id="root"></div></body></html>`,
    { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
  const { window } = dom;
  window.webkit = { messageHandlers: { tolvar: { postMessage: async () => JSON.stringify({ ok: null }) } } };
  useWindowAsPage(window);
  return { window, root: window.document.getElementById("root") };
}

// Stands in for the app behind a jsdom window: each command the page sends
// is answered from `answers`, a value or a function of the command's args.
// `onCall` sees every command first, and what it gives back (when not
// undefined) is the answer; a command out of the table is answered as
// `missing` says, by default as the app answers a command it has not.
export function answerFromTable(window, answers, {
  onCall = () => undefined,
  missing = (cmd) => ({ err: `Command ${cmd} not found` }),
} = {}) {
  const postMessage = async (m) => {
    // Awaited only when it waits: a page counting turns sees the app's answer
    // as soon as a table's own would come.
    let first = onCall(m);
    if (typeof first?.then === "function") first = await first;
    if (first !== undefined) return JSON.stringify(first);
    if (!Object.hasOwn(answers, m.cmd)) return JSON.stringify(missing(m.cmd));
    const answer = answers[m.cmd];
    return JSON.stringify({ ok: typeof answer === "function" ? await answer(m.args) : answer });
  };
  window.webkit = { messageHandlers: { tolvar: { postMessage } } };
}

// A pause of some milliseconds, for the page's timers and frames to run.
export const settle = (ms = 20) => new Promise((r) => setTimeout(r, ms));

// Waits until check() holds, failing with what was awaited after ms.
export async function until(check, what, ms = 2000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await settle(5);
  }
  assert.fail(`timed out waiting for ${what}`);
}
