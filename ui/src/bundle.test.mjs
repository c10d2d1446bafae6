// node --test: a test build's bundle carries the page's test hooks and a
// release build's holds none of them; KaTeX and the code highlighter are in
// their own file, never in the bundle the first screen waits for; the
// shell's path holds no other screen's code; no module calls a function of
// another that it did not import.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { importBundled } from "./test-support/bundle.mjs";

const ui = new URL("..", import.meta.url).pathname;

// The files a page script imports as it loads (not those it asks for later
// with import()), the script's own name first.
function staticImports(read, name, seen = new Set()) {
  seen.add(name);
  for (const m of read(name).matchAll(/(?:\bfrom|\bimport)\s*"\.\/([\w.-]+\.js)"/g)) if (!seen.has(m[1])) staticImports(read, m[1], seen);
  return [...seen];
}

// The texts of the document, the page's scripts (all of them, and those on
// the shell's path: index.js and what it imports) and style sheet, and of
// the rich renderers' file and sheet; the names of the files beside them.
function bundle(flags) {
  const out = mkdtempSync(join(tmpdir(), "tolvar-ui-"));
  try {
    execFileSync(process.execPath, [join(ui, "build.mjs"), out, ...flags], { cwd: ui, stdio: "pipe" });
    const read = (name) => readFileSync(join(out, "plain/assets", name), "utf8");
    const shellPath = staticImports(read, "index.js");
    return {
      html: readFileSync(join(out, "plain/index.html"), "utf8"),
      index: ["index.js", "chunk.js", "later-code.js"].map(read).join("\n"),
      shellPath,
      shell: shellPath.map(read).join("\n"),
      chunk: read("chunk.js"),
      later: read("later-code.js"),
      css: read("index.css"),
      rich: read("rich-render.js"),
      richCss: read("rich-render.css"),
      assets: readdirSync(join(out, "plain/assets")),
      languages: Object.fromEntries(
        readdirSync(join(out, "plain/assets")).flatMap((name) => (/^lang-.+\.js$/.test(name) ? [[name, read(name)]] : [])),
      ),
    };
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

let release = null;

test("test hooks only in a test build", () => {
  const withHooks = bundle(["--test-hooks"]).index;
  release ??= bundle([]);
  for (const word of ["__tolvarTest", "throwOnceInScreen", "firstPaint"]) {
    assert.ok(withHooks.includes(word), word);
    assert.ok(!release.index.includes(word), word);
  }
});

// A message of each library's own, as built: KaTeX's parse error and the
// highlighter's unknown-language warning.
test("the formula and code renderers are not in the page's bundle", () => {
  release ??= bundle([]);
  for (const word of ["KaTeX parse error", "Could not find the language"]) {
    assert.ok(!release.index.includes(word), word);
    assert.ok(release.rich.includes(word), word);
  }
  // KaTeX's rules and faces, woff2 only, come with its file.
  assert.ok(!release.css.includes("KaTeX_Main"));
  assert.match(release.richCss, /\.katex-display\{/);
  assert.match(release.richCss, /url\("?\.\/KaTeX_Main-Regular\.woff2"?\)/);
  assert.doesNotMatch(release.richCss, /\.(woff|ttf)"?\)/);
});

// The names of the functions the page's modules export.
function exportedFunctions(dir = join(ui, "src"), names = new Set()) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) exportedFunctions(path, names);
    else if (/\.jsx?$/.test(name) && !/\.test\./.test(name)) {
      for (const m of readFileSync(path, "utf8").matchAll(/export (?:async )?function (\w+)/g)) names.add(m[1]);
    }
  }
  return names;
}

// The minifier renames every name a module declares or imports, so one of
// these names still called as it is written was never imported: esbuild
// leaves it to the window, and the call fails when it runs. A method's own
// definition, a text and a pattern are not calls.
test("no module calls an exported function it did not import", () => {
  release ??= bundle([]);
  const names = exportedFunctions();
  assert.ok(names.size > 100);
  const unresolved = [];
  for (const text of [release.index, release.rich]) {
    for (const name of names) {
      for (const m of text.matchAll(new RegExp(`(?<![\\w$.])${name}\\(`, "g"))) {
        const before = text.slice(Math.max(0, m.index - 9), m.index);
        if (/(function|static|async|get|set)\s$/.test(before) || /[\^/"'`]$/.test(before)) continue;
        let depth = 0;
        let at = m.index + name.length;
        for (; at < text.length; at += 1) {
          if (text[at] === "(") depth += 1;
          else if (text[at] === ")" && (depth -= 1) === 0) break;
        }
        // Minified code has no space between words or after a comma: prose does.
        const args = text.slice(m.index + name.length, at);
        if (text[at + 1] !== "{" && !/\w \w|, /.test(args)) unresolved.push(name);
      }
    }
  }
  assert.deepEqual([...new Set(unresolved)], []);
});

// The first frame draws its text in the interface face only when the face's
// file is asked for beside the script: the document must name a file the
// build writes, the one the style sheet's face for basic Latin loads.
test("the document fetches the interface face's Latin file early", () => {
  release ??= bundle([]);
  const preload = release.html.match(/<link rel="preload" as="font"[^>]*href="\/assets\/([^"]+)"/);
  assert.ok(preload, "no face fetched with the script");
  const name = preload[1];
  assert.ok(release.assets.includes(name), name);
  const faces = release.css.match(/@font-face\{[^}]*\}/g) ?? [];
  const face = faces.find((rule) => rule.includes(`url("./${name}")`) || rule.includes(`url(./${name})`));
  assert.ok(face, `no face loads ${name}`);
  assert.match(face, /font-family:"Source Sans 3 Variable"/);
  assert.match(face, /unicode-range:U\+0000-00FF,/);
});

// The shell is drawn once the code on its path is parsed: the other
// screens, the palette and the dialogs come with the later code, so the
// path holds none of theirs (a view's test id stands for its code) and stays
// a part of the whole. An import from the shell's modules back into one of
// them pulls that screen, and what it imports, onto the path.
test("the shell's path holds the shell and chat, not the other screens", () => {
  release ??= bundle([]);
  assert.deepEqual(release.shellPath, ["index.js", "chunk.js"]);
  // Asked for beside the entry, not after it is parsed, and before the theme
  // script holds the parser.
  const preload = release.html.search(/<link rel="modulepreload" crossorigin="anonymous" href="\/assets\/chunk\.js" \/>/);
  assert.ok(preload >= 0, "chunk.js is not preloaded");
  assert.ok(preload < release.html.search(/<script\b/), "a script comes before the preload of chunk.js");
  assert.match(release.shell, /"rail-new-chat"/);
  assert.match(release.shell, /"composer"/);
  for (const id of ["memory-filters", "settings-error", "models-segmented-tabs", "today-greeting", "palette-input", "crash-note-dialog"]) {
    assert.ok(release.later.includes(`"${id}"`), `${id} is not in the later code`);
    assert.ok(!release.shell.includes(`"${id}"`), `${id} is on the shell's path`);
  }
  const whole = Buffer.byteLength(release.index);
  const shell = Buffer.byteLength(release.shell);
  assert.ok(shell < whole * 0.6, `the shell's path is ${shell} of ${whole} bytes`);
});

// What each module does as it is evaluated, in turn, in a page of jsdom:
// the patterns it builds with the RegExp constructor and whether it reads
// the window's DOMParser (DOMPurify does when it makes a sanitizer). Run in
// a process of its own, so the spies and the page leave this one as it was.
function evaluationOf(specifiers) {
  const probe = `
    import { JSDOM } from "jsdom";
    const page = new JSDOM("<!doctype html><div id=root></div>", { url: "http://localhost/" }).window;
    let seen = null;
    globalThis.window = new Proxy(page, { get: (target, key) => { if (key === "DOMParser") seen.parserRead = true; const v = Reflect.get(target, key); return typeof v === "function" && !/^[A-Z]/.test(String(key)) ? v.bind(target) : v; } });
    for (const key of ["document", "navigator", "localStorage", "Node", "Element", "HTMLElement", "MutationObserver", "location"]) globalThis[key] = page[key];
    const Native = RegExp;
    globalThis.RegExp = new Proxy(Native, { construct: (target, args) => { seen.patterns.push(String(args[0]?.source ?? args[0])); return new target(...args); } });
    const all = [];
    for (const specifier of ${JSON.stringify(specifiers)}) {
      seen = { patterns: [], parserRead: false };
      await import(specifier);
      all.push(seen);
    }
    process.stdout.write(JSON.stringify(all));`;
  return JSON.parse(execFileSync(process.execPath, ["--input-type=module", "-e", probe], { cwd: ui, encoding: "utf8" }));
}

// The Markdown library and the sanitizer build their tables as they are
// evaluated, and the first frame draws neither: the shell's path leaves them
// to their first use. Each library evaluated alone shows what its set-up
// looks like, so the check can see it.
test("the shell's path sets up neither the Markdown library nor the sanitizer as it loads", () => {
  release ??= bundle([]);
  const dir = mkdtempSync(join(tmpdir(), "tolvar-chunk-"));
  try {
    const file = join(dir, "chunk.mjs");
    writeFileSync(file, release.chunk);
    const [shell, marked, purify] = evaluationOf([file, "marked", "dompurify"]);
    assert.ok(marked.patterns.length > 20, "marked builds its tables with the RegExp constructor");
    const own = new Set(marked.patterns);
    assert.deepEqual(shell.patterns.filter((p) => own.has(p)), []);
    assert.equal(purify.parserRead, true, "DOMPurify reads DOMParser as it is evaluated");
    assert.equal(shell.parserRead, false);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// A language's file is its tables as one JSON text in UTF-8: the view reads
// that faster than object literals, and it is less than half the size of
// the escaped form for a script such as Arabic. The text carries the tables
// whole.
test("each language's file is its tables as one JSON text, unescaped", async () => {
  release ??= bundle([]);
  // The minifier picks the literal's quotes; the text is the literal's value.
  const jsonTexts = (code) =>
    [...code.matchAll(/JSON\.parse\((["'`])((?:\\.|(?!\1)[^\\])*)\1\)/g)].map((m) => (0, eval)(m[1] + m[2] + m[1]));
  const languages = Object.entries(release.languages);
  assert.ok(languages.length > 5);
  const wrong = [];
  for (const [name, code] of languages) {
    const { default: tables } = await import(join(ui, "src/strings", name.slice("lang-".length, -".js".length), "index.js"));
    const text = JSON.stringify(tables);
    if (!jsonTexts(code).includes(text)) wrong.push(`${name}: not its tables' JSON`);
    if (Buffer.byteLength(code) > Buffer.byteLength(text) * 1.1) wrong.push(`${name}: ${Buffer.byteLength(code)} bytes for ${Buffer.byteLength(text)}`);
  }
  assert.deepEqual(wrong, []);
});

// The document draws the starting screen before any script has run: its
// English words only on a page in English, nothing in the quick-ask window.
// The bundle's first render takes its nodes over rather than drawing a
// second screen beside them.
test("the document carries the starting screen, which the first render takes over", async () => {
  release ??= bundle([]);
  const { JSDOM } = await import("jsdom");
  const { window } = new JSDOM(release.html.replace("</head>", `<style>${release.css}</style></head>`));
  const html = window.document.documentElement;
  const root = window.document.getElementById("root");
  const screen = root.querySelector(":scope > main[data-testid=lock-gate-starting]");
  const status = screen?.querySelector(".starting-status");
  assert.ok(status, "the document has no starting screen");
  assert.equal(status.textContent, "Starting Tolvar…");
  const shown = () => [window.getComputedStyle(screen).display !== "none", window.getComputedStyle(status).visibility === "visible"];
  for (const [lang, page, want] of [["en", null, [true, true]], ["ar", null, [true, false]], ["en", "quick-ask", [false, true]]]) {
    html.setAttribute("lang", lang);
    if (page) html.setAttribute("data-page", page);
    else html.removeAttribute("data-page");
    assert.deepEqual(shown(), want, `${lang} ${page ?? "main"}`);
  }
  html.setAttribute("lang", "ar");
  html.removeAttribute("data-page");
  const card = root.querySelector(".starting-card");
  const m = await importBundled(
    'export { StartingScreen } from "./src/shell/starting.jsx"; export { render, h } from "preact";', ui);
  m.render(m.h(m.StartingScreen, { state: "Opening your data" }), root);
  assert.equal(root.querySelectorAll("main").length, 1);
  assert.equal(root.querySelector(".starting-card"), card, "the card was drawn again, not taken over");
  assert.equal(status.isConnected, true);
  assert.equal(status.hasAttribute("data-words"), false, "the words put in are the page's language's");
  assert.equal(window.getComputedStyle(status).visibility, "visible");
  assert.equal(root.querySelector("[data-testid=startup-state]").textContent, "Opening your data");
});
