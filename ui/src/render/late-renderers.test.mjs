// node --test: answers drawn before the formula and code renderers' file is
// in, then after it arrives, in a DOM (jsdom) with the file's loader in the
// test's hands: plain code and formula sources first, then the same views
// drawn again highlighted, with their buttons and texts as they were.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const { window } = new JSDOM('<!doctype html><html lang="en"><body><div id="root"></div></body></html>', { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
useWindowAsPage(window);

const v = await importBundled(`
  export { render, h } from "preact";
  export { MarkdownView } from "./markdown-view.jsx";
  export { highlight } from "./highlight.js";
  export { htmlFile } from "./files/html.js";
  export { richLoader, loadRich, richRenderers } from "./rich.js";
  export * as renderers from "./rich-render.js";
`, here);

const frame = () => new Promise((resolve) => setTimeout(resolve, 0));
async function until(check, what) {
  for (let i = 0; i < 200; i += 1) {
    if (check()) return;
    await frame();
  }
  assert.fail(`never: ${what}`);
}

const answer = "Intro line.\n\n```python\nimport os\nif a < b: print(os.name)\n```\n\nArea is $x^2$ here.\n\n$$\\frac{1}{2}$$\n\nOutro.";

test("code and formulas are plain until the renderers arrive, then every view draws them again", async () => {
  const loads = [];
  v.richLoader.load = () => new Promise((resolve, reject) => loads.push({ resolve, reject }));
  const root = window.document.getElementById("root");
  // A Markdown answer, a highlighted source as the artifacts panel shows
  // one, and an answer with neither code nor formula.
  const Source = () => v.h("pre", { "data-testid": "source" }, v.h("code", { dangerouslySetInnerHTML: { __html: v.highlight("const a = 1;", "js") } }));
  v.render(v.h("div", null,
    v.h(v.MarkdownView, { source: answer, testid: "answer" }),
    v.h(Source, null),
    v.h(v.MarkdownView, { source: "Just words.", testid: "words" })), root);
  const prose = root.querySelector("[data-testid=answer]");
  const code = () => prose.querySelector(".cb code");

  assert.equal(code().className, "hljs language-python");
  assert.equal(code().innerHTML, "import os\nif a &lt; b: print(os.name)");
  assert.equal(prose.querySelector(".cb-copy").textContent, "Copy");
  assert.ok(!prose.querySelector(".katex, [role=math], .hljs-keyword"));
  assert.ok(prose.textContent.includes("Area is $x^2$ here."), prose.textContent);
  assert.ok(prose.textContent.includes("$$\\frac{1}{2}$$"), prose.textContent);
  assert.equal(root.querySelector("[data-testid=source] code").innerHTML, "const a = 1;");
  const saved = v.htmlFile(answer, "Notes");
  assert.match(saved, /<code class="hljs language-python">import os\n/);
  assert.doesNotMatch(saved, /katex/);

  // The first screen starts the load; a failed fetch leaves everything
  // plain and a later call tries again.
  const first = v.loadRich();
  assert.equal(v.loadRich(), first, "one fetch at a time");
  await frame();
  assert.equal(loads.length, 1);
  loads[0].reject(new Error("no file"));
  assert.equal(await first, null);
  await frame();
  assert.ok(!prose.querySelector(".hljs-keyword"));
  const intro = prose.querySelector(".block");
  const words = root.querySelector("[data-testid=words] .block");

  const second = v.loadRich();
  await frame();
  assert.equal(loads.length, 2);
  loads[1].resolve(v.renderers);
  assert.equal(await second, v.renderers);
  await until(() => prose.querySelector(".cb code .hljs-keyword"), "the code block highlighted");

  assert.equal(code().className, "hljs language-python");
  assert.equal(code().textContent, "import os\nif a < b: print(os.name)");
  assert.equal(prose.querySelector(".cb-copy").textContent, "Copy");
  assert.equal(prose.querySelector(".cb-lang").textContent, "python");
  assert.ok(prose.querySelector(".math-inline[role=math][aria-label='x^2'] .katex"));
  assert.ok(prose.querySelector("p > .math-display[aria-label='\\\\frac{1}{2}'] .katex-display"));
  assert.ok(!prose.textContent.includes("$x^2$"));
  assert.ok(prose.textContent.includes("Outro."));
  // Blocks that drew the same keep their elements: nothing else flashes.
  assert.equal(prose.querySelector(".block"), intro);
  assert.equal(root.querySelector("[data-testid=words] .block"), words);
  await until(() => root.querySelector("[data-testid=source] code .hljs-keyword"), "the artifact source highlighted");
  assert.equal(root.querySelector("[data-testid=source] code").textContent, "const a = 1;");
  assert.match(v.htmlFile(answer, "Notes"), /<code class="hljs language-python"><span class="hljs-keyword">import<\/span>[\s\S]*class="katex"/);
  // Loaded once, asked again: no new fetch.
  assert.equal(await v.loadRich(), v.renderers);
  assert.equal(loads.length, 2);
});
