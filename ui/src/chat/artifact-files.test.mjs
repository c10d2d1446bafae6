// node --test: an artifact's raw file (name, extension, type), the zoom
// steps and the artifact saved as Markdown, text or HTML.
import { test } from "node:test";
import assert from "node:assert/strict";
import { rawExtension, rawFileName, rawType } from "./artifact-download.js";
import { ZOOM_LEVELS, zoomIn, zoomOut } from "./artifact-zoom.js";
import { artifactMarkdown, buildArtifactFile, pageText } from "../render/files/artifact-file.js";

const text = (file) => new TextDecoder().decode(file.bytes);

test("the raw file takes its extension and type from the kind and language", () => {
  const cases = [
    [{ kind: "html", lang: "" }, "html", "text/html;charset=utf-8"],
    [{ kind: "svg", lang: "xml" }, "svg", "image/svg+xml;charset=utf-8"],
    [{ kind: "mermaid", lang: "mermaid" }, "mmd", "text/plain;charset=utf-8"],
    [{ kind: "chart", lang: "csv" }, "csv", "text/csv;charset=utf-8"],
    [{ kind: "chart", lang: "tsv" }, "tsv", "text/csv;charset=utf-8"],
    [{ kind: "chart", lang: "chart" }, "json", "application/json;charset=utf-8"],
    [{ kind: "code", lang: "python" }, "py", "text/plain;charset=utf-8"],
    [{ kind: "code", lang: "typescript" }, "ts", "text/plain;charset=utf-8"],
    [{ kind: "code", lang: "kotlin" }, "kt", "text/plain;charset=utf-8"],
    [{ kind: "code", lang: "csharp" }, "cs", "text/plain;charset=utf-8"],
    [{ kind: "code", lang: "brainfuck" }, "txt", "text/plain;charset=utf-8"],
    [{ kind: "code", lang: "constructor" }, "txt", "text/plain;charset=utf-8"],
    [{ kind: "code", lang: "" }, "txt", "text/plain;charset=utf-8"],
  ];
  for (const [a, ext, type] of cases) {
    assert.equal(rawExtension(a), ext, JSON.stringify(a));
    assert.equal(rawType(a), type, JSON.stringify(a));
  }
});

test("the raw file's name is the display name made safe", () => {
  assert.equal(rawFileName("Sales — Q3 (draft)", "svg"), "sales-q3-draft.svg");
  assert.equal(rawFileName("python 1", "py"), "python-1.py");
  assert.equal(rawFileName("日本語", "txt"), "artifact.txt");
  assert.equal(rawFileName("a".repeat(60), "md"), `${"a".repeat(48)}.md`);
});

test("zoom steps through its levels and stops at both ends", () => {
  assert.equal(zoomIn(100), 125);
  assert.equal(zoomOut(100), 75);
  assert.equal(zoomIn(300), 300);
  assert.equal(zoomOut(50), 50);
  assert.equal(zoomIn(110), 125);
  assert.deepEqual(ZOOM_LEVELS.map(zoomIn), [75, 100, 125, 150, 200, 250, 300, 300]);
});

test("an artifact as Markdown is fenced one backtick longer than its longest run", () => {
  assert.equal(artifactMarkdown({ kind: "code", lang: "js", source: "let a = 1;  \r\nlet b = 2;\n\n" }), "```js\nlet a = 1;\nlet b = 2;\n```");
  assert.equal(artifactMarkdown({ kind: "code", lang: "md", source: "````\nx\n````" }), "````\nx\n````");
  assert.equal(artifactMarkdown({ kind: "code", lang: "text", source: "a ```` b" }), "`````text\na ```` b\n`````");
  assert.equal(artifactMarkdown({ kind: "svg", lang: "xml", source: "<svg/>" }), "```svg\n<svg/>\n```");
});

test("an artifact saves as Markdown, text and HTML by its kind", () => {
  const code = { kind: "code", lang: "python", source: "print(1)\n" };
  assert.deepEqual([buildArtifactFile(code, "md", "python 1").name, text(buildArtifactFile(code, "md", "python 1"))],
    ["python-1.md", "# python 1\n\n```python\nprint(1)\n```\n"]);
  assert.equal(text(buildArtifactFile(code, "txt", "python 1")), "python 1\n\nprint(1)\n");
  assert.equal(text(buildArtifactFile({ ...code, source: "" }, "txt", "")), "Artifact\n");
  const page = { kind: "html", lang: "html", source: "<h1>Hi</h1><script>x()</script><table><tr><td>a</td><td>b</td></tr></table>" };
  const html = text(buildArtifactFile(page, "html", "Page", { sanitize: (s) => s.replace(/<script[\s\S]*?<\/script>/g, "") }));
  assert.match(html, /<h1>Hi<\/h1><table>/);
  assert.doesNotMatch(html, /<header|x\(\)/);
  assert.equal(pageText(page.source), "Hi\na | b |");
  const svg = text(buildArtifactFile({ kind: "svg", lang: "svg", source: "<svg></svg>" }, "html", "Logo", { sanitize: (s) => s }));
  assert.match(svg, /<figure class="doc-diagram"><svg><\/svg><\/figure>/);
  const pdf = buildArtifactFile(code, "pdf", "python 1");
  assert.equal(pdf.name, "python-1.pdf");
  assert.equal(new TextDecoder().decode(pdf.bytes.slice(0, 5)), "%PDF-");
});
