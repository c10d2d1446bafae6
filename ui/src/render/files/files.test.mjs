import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { titleOf, fileName, markdownFile, plainTextFile, inlineText } from "./text-rules.js";
import { pdfFile } from "./pdf.js";

test("titles and file names", () => {
  const long = "This sentence is seventy characters long, give or take a word or two..";
  const cases = [
    [long, `${long.slice(0, 61).trim()}...`],
    ["```js\nlet a\n```", "Tolvar Document"],
    ["---\n\n## **Café** notes ##\n\nbody", "Café notes"],
    ["See [the docs](https://x.org) and `code`", "See the docs (https://x.org) and code"],
  ];
  for (const [text, title] of cases) assert.equal(titleOf(text), title);
  assert.ok(fileName(titleOf(long), "md").length <= 48 + 3);
  assert.equal(fileName("Tolvar Document", "pdf"), "tolvar-document.pdf");
  assert.equal(fileName("Café crème — été", "txt"), "cafe-creme-ete.txt");
  assert.equal(fileName("你好", "md"), "tolvar-note.md");
  assert.equal(inlineText("[a](javascript:x) ![img](p.png) \\*x\\* &amp; <b>b</b> $x$"), "a img *x* & b x");
});

test("Markdown and plain-text files", () => {
  assert.equal(markdownFile("# Notes\r\nbody", "notes"), "# Notes\nbody\n");
  assert.equal(markdownFile("body", "Notes"), "# Notes\n\nbody\n");
  assert.equal(markdownFile("", "Notes"), "# Notes\n");
  assert.equal(markdownFile("  ", null), "");
  const text = "## Head\n\n| a | b |\n|---|---|\n| **1** | 2 |\n\n```\n  keep *this*\n```\n- [x] done\n  * sub\n3) third\n> quoted\n\n\n\n***";
  assert.equal(plainTextFile(text, "Title"), "Title\n\nHead\n\na | b\n1 | 2\n\n  keep *this*\n[x] done\n  - sub\n3. third\nquoted\n\n---\n");
});

test("the PDF: pages, numbers, Windows-1252 letters, and a warning for the rest", () => {
  const folder = mkdtempSync(join(tmpdir(), "tolvar-pdf-"));
  try {
    const code = Array.from({ length: 120 }, (_, i) => `line ${i}`).join("\n");
    const text = `# Prices\n\nIt costs 5 € — really (or not) \\ so.\n\n\`\`\`js\n${code}\n\`\`\`\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> a quote\n\n- item`;
    const plain = pdfFile(text, "Prices");
    assert.equal(plain.lossy, false);
    const path = join(folder, "a.pdf");
    writeFileSync(path, plain.bytes);
    assert.match(execFileSync("pdfinfo", [path]).toString(), /Pages:\s+3\n/);
    const words = execFileSync("pdftotext", [path, "-"]).toString();
    assert.ok(words.includes("It costs 5 € — really (or not) \\ so."), words.slice(0, 200));
    assert.equal(words.split("Prices").length - 1, 1, "the heading equal to the title is not repeated");
    for (const n of [1, 2, 3]) assert.ok(words.includes(`${n} / 3`) || words.includes(`${n}/3`), `page ${n}`);
    assert.ok(words.includes("line 119"));

    const chinese = pdfFile("A Chinese line: 你好", null);
    assert.equal(chinese.lossy, true);
    writeFileSync(path, chinese.bytes);
    assert.match(execFileSync("pdftotext", [path, "-"]).toString(), /A Chinese line: \?\?/);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test("the HTML document stands alone and keeps model markup inert", async () => {
  const { JSDOM } = await import("jsdom");
  globalThis.window = new JSDOM("").window;
  const { richLoader, loadRich } = await import("../rich.js");
  richLoader.load = () => import("../rich-render.js");
  assert.ok(await loadRich(), "the rich renderers load");
  const { htmlFile } = await import("./html.js");
  const doc = htmlFile("Intro <img src=x onerror=alert(1)>\n\n```mermaid\ngraph LR\nA-->B\n```\n\n```py\nx = 1\n```\n\n$x^2$", "My notes");
  assert.match(doc, /^<!DOCTYPE html>\n<html lang="en" dir="auto">/);
  assert.ok(doc.includes(`content="default-src 'none'; style-src 'unsafe-inline'; img-src data:;"`));
  assert.match(doc, /<header class="doc-header"><h1 class="doc-title">My notes<\/h1><\/header>/);
  assert.match(doc, /<figure class="doc-diagram" data-mermaid-kind="flowchart"><svg/);
  assert.match(doc, /<div class="doc-code"><div class="doc-code-head">py<\/div><pre><code class="hljs language-py">/);
  assert.match(doc, /class="katex"/);
  assert.doesNotMatch(doc, /onerror|<script/);
  assert.doesNotMatch(htmlFile("# Own title\n\ntext", "Own title"), /<header/);
});
