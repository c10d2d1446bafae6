// Builds the front end for the app's asset table:
// node build.mjs OUTDIR [--test-hooks].
//
// OUTDIR/plain holds the files as the web view gets them, OUTDIR/br the same
// files Brotli-compressed (what the asset table stores), and
// OUTDIR/script_hashes.cpp the CSP hash of every script. File names are fixed
// (no content hashes): the table is compiled into the program, so nothing can
// serve a stale copy, and the build system can name its outputs.
import { build } from "esbuild";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { isDeepStrictEqual, promisify } from "node:util";
import { brotliCompress, constants } from "node:zlib";
import { makeLicences } from "./licences.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
// A test build carries the page's test hooks; a release build holds none.
const testHooks = process.argv.includes("--test-hooks");
if (!out) {
  console.error("usage: node build.mjs OUTDIR [--test-hooks]");
  process.exit(2);
}
const plain = join(out, "plain");
mkdirSync(join(plain, "assets"), { recursive: true });

// The formula faces go into the asset table as woff2 only: the web view
// reads woff2, and the older formats would double the table for nothing.
const woff2Only = {
  name: "woff2-only",
  setup(b) {
    b.onLoad({ filter: /katex[\\/]dist[\\/]katex(\.min)?\.css$/ }, ({ path }) => ({
      contents: readFileSync(path, "utf8").replace(/,url\([^)]*\.(?:woff|ttf)\) format\("(?:woff|truetype)"\)/g, ""),
      loader: "css",
    }));
  },
};

// marked and DOMPurify build their tables (DOMPurify a sanitizer of its
// own too) as they are evaluated, and the shell's path imports them: about
// 12 ms before the first frame, which draws no Markdown. The page's modules
// get them through these stand-ins, which evaluate the library at its first
// use. Only what the page uses stands in: any other name fails the build.
const atFirstUse = {
  marked: `let lib = null;
export class Marked { constructor(...args) { return new (lib ??= require("marked")).Marked(...args); } }`,
  dompurify: `let lib = null;
export default function createDOMPurify(win) { return (lib ??= require("dompurify"))(win); }`,
};
const librariesAtFirstUse = {
  name: "libraries-at-first-use",
  setup(b) {
    b.onResolve({ filter: /^(marked|dompurify)$/ }, ({ path, namespace }) =>
      namespace === "first-use" ? undefined : { path, namespace: "first-use" },
    );
    b.onLoad({ filter: /.*/, namespace: "first-use" }, ({ path }) => ({ contents: atFirstUse[path], resolveDir: here, loader: "js" }));
  },
};

// A language's file is all the code its first frame waits for, and plain
// data. As object literals with every letter outside ASCII escaped (six
// bytes each), the Arabic or Hindi file took the view twice as long to read
// as one JSON text of the same tables in UTF-8, and came through the asset
// scheme at more than twice the size; a Latin one about a third longer. A
// table that JSON would not carry whole stays as written. The English tables
// in the shell's code stay literals: the view keeps compiled code for a
// reload, but JSON.parse runs again on each one, and the reload paid more
// than the first start saved.
const stringsDir = join(here, "src/strings");
const tablesAsJson = {
  name: "tables-as-json",
  setup(b) {
    b.onLoad({ filter: /[\\/]index\.js$/ }, async ({ path }) => {
      if (dirname(dirname(path)) !== stringsDir) return undefined;
      const module = await import(pathToFileURL(path).href);
      const names = Object.keys(module);
      if (names.length !== 1 || names[0] !== "default") return undefined;
      const text = JSON.stringify(module.default);
      if (text === undefined || !isDeepStrictEqual(JSON.parse(text), module.default)) return undefined;
      return { contents: `export default JSON.parse(${JSON.stringify(text)});`, loader: "js" };
    });
  },
};

const common = { bundle: true, minify: true, target: "safari16", logLevel: "warning", legalComments: "none" };

await build({
  ...common,
  entryPoints: [join(here, "src/theme-init.js")],
  outfile: join(plain, "theme-init.js"),
  format: "iife",
});
// The page's script comes in three files of fixed names: index.js with the
// code only the shell's path needs, chunk.js with what the shell and the
// later code share, and later-code.js with the other screens', the
// dialogs' and the palette's code, fetched once the shell is painted (or
// when one of them is first wanted). One entry and one file it imports
// make at most one shared chunk, so the names never depend on the code.
const page = await build({
  ...common,
  entryPoints: { index: join(here, "src/index.jsx") },
  outdir: join(plain, "assets"),
  format: "esm",
  splitting: true,
  entryNames: "[name]",
  chunkNames: "[name]",
  jsx: "automatic",
  define: { __TOLVAR_TEST_HOOKS__: testHooks ? "true" : "false" },
  jsxImportSource: "preact",
  loader: { ".woff2": "file", ".woff": "file", ".ttf": "file" },
  plugins: [woff2Only, librariesAtFirstUse],
  assetNames: "[name]",
  write: false,
});
const inAssets = (path) => relative(join(plain, "assets"), path);
const pageScripts = page.outputFiles.map((f) => inAssets(f.path)).filter((name) => name.endsWith(".js")).sort();
const expected = ["chunk.js", "index.js", "later-code.js"];
if (pageScripts.join() !== expected.join()) {
  console.error(`the page's scripts are ${pageScripts.join(", ")}, not ${expected.join(", ")}: the build system names them`);
  process.exit(1);
}
// index.css holds every sheet, the later code's too, in the order
// page-styles.js gives: the later code's own copy is not written.
for (const f of page.outputFiles) if (inAssets(f.path) !== "later-code.css") writeFileSync(f.path, f.contents);

// KaTeX and the code highlighter, with KaTeX's style sheet and faces,
// fetched by the page after its first screen: no first screen draws a
// formula or a code block.
await build({
  ...common,
  entryPoints: [
    { in: join(here, "src/render/rich-render.js"), out: "rich-render" },
    { in: join(here, "node_modules/katex/dist/katex.min.css"), out: "rich-render" },
  ],
  outdir: join(plain, "assets"),
  format: "esm",
  loader: { ".woff2": "file", ".woff": "file", ".ttf": "file" },
  plugins: [woff2Only],
  assetNames: "[name]",
});

// One file per language other than English, with the tables of every
// subject: fetched by the page only when that language is in use.
// A language is a folder with an index of its tables (tables/ holds each
// subject's table as the page imports it).
const languages = readdirSync(stringsDir).filter((name) => name !== "en" && existsSync(join(stringsDir, name, "index.js")));
await build({
  ...common,
  entryPoints: Object.fromEntries(languages.map((code) => [`lang-${code}`, join(stringsDir, code, "index.js")])),
  outdir: join(plain, "assets"),
  format: "esm",
  // Module scripts are read as UTF-8 whatever their answer says.
  charset: "utf8",
  plugins: [tablesAsJson],
});

// The policy allows no inline script or style element, so the document must
// have none: refuse to build one that would break under it.
const html = readFileSync(join(here, "index.html"), "utf8");
if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html) || /<style[\s>]/i.test(html)) {
  console.error("index.html must not contain inline scripts or style elements");
  process.exit(1);
}
// The document carries the starting screen, drawn as soon as the style
// sheet is in: its first frame waited ~40 ms for the scripts to be fetched
// and run. The bundle's first render takes these nodes over. Its words are
// English, marked so; a page in another language hides them until then.
const starting = await build({
  ...common,
  stdin: {
    contents: `import { renderToString } from "preact-render-to-string";
import { StartingScreen } from "./src/shell/starting.jsx";
export default renderToString(<StartingScreen wordsLang="en" />);`,
    resolveDir: here,
    loader: "jsx",
  },
  format: "esm",
  platform: "node",
  jsx: "automatic",
  jsxImportSource: "preact",
  loader: { ".css": "empty" },
  write: false,
});
const startingHtml = (await import(`data:text/javascript;base64,${Buffer.from(starting.outputFiles[0].contents).toString("base64")}`)).default;
const emptyRoot = '<div id="root"></div>';
if (!html.includes(emptyRoot)) {
  console.error(`index.html must hold ${emptyRoot}, where the starting screen goes`);
  process.exit(1);
}
writeFileSync(join(plain, "index.html"), html.replace(emptyRoot, `<div id="root">${startingHtml}</div>`));

// The open-source list the about page reads.
writeFileSync(join(plain, "licences.json"), JSON.stringify(makeLicences({ uiDir: here, engineDir: join(here, "../engine") })));

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

// Packed on the thread pool, several files at once: at the highest quality
// one after another the packing was most of the bundle's time.
const pack = promisify(brotliCompress);
const files = walk(plain).sort();
const hashes = (await Promise.all(files.map(async (file) => {
  const rel = relative(plain, file);
  const bytes = readFileSync(file);
  const packed = await pack(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  mkdirSync(dirname(join(out, "br", rel)), { recursive: true });
  writeFileSync(join(out, "br", rel), packed);
  return rel.endsWith(".js") ? `'sha256-${createHash("sha256").update(bytes).digest("base64")}'` : null;
}))).filter(Boolean);

writeFileSync(
  join(out, "script_hashes.cpp"),
  `// Generated by ui/build.mjs. Do not edit.\n#include <string_view>\nnamespace tolvar::context {\n` +
    `extern const std::string_view ui_script_hashes = "${hashes.join(" ")}";\n}\n`,
);
