// node --test: a test build's bundle carries the page's test hooks and a
// release build's holds none of them; KaTeX and the code highlighter are in
// their own file, never in the bundle the first screen waits for; no module
// calls a function of another that it did not import.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const ui = new URL("..", import.meta.url).pathname;

// The texts of the document, the page's bundle and style sheet, and of the
// rich renderers' file and sheet; the names of the files beside them.
function bundle(flags) {
  const out = mkdtempSync(join(tmpdir(), "tolvar-ui-"));
  try {
    execFileSync(process.execPath, [join(ui, "build.mjs"), out, ...flags], { cwd: ui, stdio: "pipe" });
    const read = (name) => readFileSync(join(out, "plain/assets", name), "utf8");
    return {
      html: readFileSync(join(out, "plain/index.html"), "utf8"),
      index: read("index.js"),
      css: read("index.css"),
      rich: read("rich-render.js"),
      richCss: read("rich-render.css"),
      assets: readdirSync(join(out, "plain/assets")),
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
