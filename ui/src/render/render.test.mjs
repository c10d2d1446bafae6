import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";

const { window } = new JSDOM("<!doctype html><body></body>");
globalThis.window = window;
// The formula and code renderers, as the page has them once their file is in.
const { richLoader, loadRich } = await import("./rich.js");
richLoader.load = () => import("./rich-render.js");
if (!(await loadRich())) throw new Error("the rich renderers did not load");
const { StreamingMarkdown, renderSimple } = await import("./streaming-markdown.js");
const { endsInOpenFence } = await import("./open-fence.js");
const { languageKey, grammarNames } = await import("./highlight.js");
const { handleProseClick } = await import("./prose-clicks.js");

function html(source, options) {
  return new StreamingMarkdown(options).update(source).join("");
}

test("a growing answer lexes only after its committed blocks; the same text lexes nothing", () => {
  const sm = new StreamingMarkdown();
  const first = "# Title\n\nFirst paragraph.\n\nSecond";
  const a = sm.update(first);
  assert.equal(a.length, 3);
  assert.equal(sm.committedChars, "# Title\n\nFirst paragraph.\n\n".length);
  const b = sm.update(first + " grows");
  assert.equal(sm.lastLexedChars, "Second grows".length);
  assert.deepEqual(b.slice(0, 2), a.slice(0, 2));
  assert.match(b[2], /Second grows/);
  assert.equal(sm.update(first + " grows"), b);
  assert.equal(sm.lastLexedChars, 0);
  // Trailing blank lines never commit the last block.
  sm.update(first + " grows\n\n\n");
  assert.equal(sm.committedChars, "# Title\n\nFirst paragraph.\n\n".length);
  // A text that is not an extension renders from scratch.
  const c = sm.update("Other answer");
  assert.equal(c.length, 1);
  assert.equal(sm.committedChars, 0);
  assert.match(c[0], /Other answer/);
});

test("carriage returns are counted as the lexer sees them, so no block repeats or is cut", () => {
  const text = "One line.\r\n\r\nTwo line.\r\n\r\nThree";
  const sm = new StreamingMarkdown();
  sm.update(text);
  const blocks = sm.update(text + " more");
  assert.deepEqual(blocks.map((b) => b.replace(/<[^>]+>|\n/g, "")), ["One line.", "Two line.", "Three more"]);
  assert.equal(blocks.join(""), html(text + " more"));
});

test("open fences stay plain until a matching fence closes them", () => {
  const cases = [
    ["```\ncode", true],
    ["```\ncode\n```", false],
    ["````\ncode\n```", true],
    ["```\ncode\n``` trailing", true],
    ["~~~\ncode\n```", true],
    ["~~~\ncode\n~~~~  ", false],
    ["  ```py\nx\n  ```", false],
  ];
  for (const [source, open] of cases) assert.equal(endsInOpenFence(source), open, JSON.stringify(source));

  const sm = new StreamingMarkdown({ diagram: () => ({ kind: "flowchart", svg: "<svg><g><text>A</text></g></svg>" }) });
  const python = "Here:\n\n```python\nimport os\nprint(os.name)\n";
  assert.doesNotMatch(sm.update(python).at(-1), /hljs-keyword/);
  assert.match(sm.update(python + "```\n").at(-1), /hljs-keyword/);
  assert.doesNotMatch(sm.update(python + "``\n").at(-1), /hljs-keyword/, "a shorter closing fence stays open");

  const mermaid = "```mermaid\nflowchart TD\nA-->B\n";
  const openMermaid = new StreamingMarkdown({ diagram: () => ({ kind: "flowchart", svg: "<svg></svg>" }) });
  assert.doesNotMatch(openMermaid.update(mermaid).at(-1), /cb-mermaid|<svg/);
  const closed = openMermaid.update(mermaid + "```").at(-1);
  assert.match(closed, /class="cb cb-mermaid" data-mermaid-view="diagram" data-mermaid-kind="flowchart"/);
  assert.match(closed, /<svg/);
  assert.match(closed, /class="cb-source"><code class="hljs language-mermaid">flowchart TD\nA--&gt;B\n?<\/code>/);
  // A refused diagram is an ordinary code block labelled with its key.
  const refused = html("```mmd\nnot a diagram\n```", { diagram: () => null });
  assert.match(refused, /^<div class="cb"><div class="cb-head"><span class="cb-lang">mmd<\/span>/);
});

test("code blocks carry the fixed header and highlight only known languages", () => {
  assert.equal(grammarNames.length, 20);
  const cases = [
    ["py {.x}", "py"],
    ["c++ extra", "c++"],
    ["<script>", "script"],
    ["", ""],
    ["a".repeat(30), "a".repeat(24)],
    ["C#", "C#"],
  ];
  for (const [info, key] of cases) assert.equal(languageKey(info), key);
  const known = html("```TS\nconst a: number = 1;\n```");
  assert.match(known, /<span class="cb-lang">TS<\/span>/);
  assert.match(known, /<code class="hljs language-TS"><span class="hljs-keyword">const<\/span>/);
  assert.match(known, /<button type="button" class="cb-open" data-open="">Open<\/button><button type="button" class="cb-copy" data-copy="">Copy<\/button>/);
  const unknown = html("```brainfk\n<a> & \"b\"\n```");
  assert.match(unknown, /<code class="hljs language-brainfk">&lt;a&gt; &amp; "b"<\/code>/);
  assert.match(html("```\nx\n```"), /<span class="cb-lang">text<\/span>.*<code class="hljs">x<\/code>/s);
});

test("dollar signs: formulas where they are meant, text where they are prices", () => {
  const cases = [
    ["It costs $5 and $6 today.", null, "$5 and $6"],
    ["Area is $x^2$ here.", "math-inline", null],
    ["$ x$ and $x $ stay", null, "$ x$ and $x $ stay"],
    ["$$\\int_0^1 x\\,dx$$", "math-display", null],
    ["$$   $$", null, "$$   $$"],
    ["Escaped $a\\$b$ ok", "math-inline", null],
    ["Bad $\\frac{a$ brace", null, "$\\frac{a$"],
    ["Bad block\n\n$$\\frac{1}{$$", null, "$$\\frac{1}{$$"],
  ];
  for (const [source, cls, text] of cases) {
    const out = html(source);
    if (cls) assert.match(out, new RegExp(`<span class="${cls}" role="math" aria-label="`), source);
    else assert.doesNotMatch(out, /role="math"/, source);
    if (text) assert.ok(out.includes(text), `${source} → ${out}`);
  }
  assert.match(html("$$x$$"), /^<p><span class="math-display"/);
  assert.match(html("Label $a<b$"), /aria-label="a&lt;b"/);
});

test("model text never runs in the page: scripts, handlers and unsafe links are removed", () => {
  const out = html(
    "<img src=x onerror=alert(1)>\n\n<script>alert(2)</script>\n\n[go](javascript:alert(3))\n\n<svg><circle r=\"4\" onload=\"x()\"/></svg>\n\n$x$",
  );
  assert.doesNotMatch(out, /onerror|onload|<script|javascript:/i);
  assert.match(out, /<img src="x">/);
  assert.match(out, /<svg><circle r="4"><\/circle><\/svg>/);
  assert.match(out, /class="katex"/);
  assert.match(html("| a | $x$ |\n|---|---|\n| 1 | 2 |"), /<table>[\s\S]*<th>a<\/th>[\s\S]*class="katex"[\s\S]*<td>2<\/td>/);
  const simple = renderSimple("**Help** $x$ <svg><rect/></svg> <b onclick=x>b</b>");
  assert.match(simple, /<strong>Help<\/strong> \$x\$/);
  assert.doesNotMatch(simple, /svg|onclick/);
});

test("clicks: links never navigate, toggles switch the view, Open passes the block's place, Copy copies the source", async () => {
  const doc = window.document;
  const view = doc.createElement("div");
  view.innerHTML = html("[l](https://example.org)\n\n```js\nlet a\n```\n\n```mermaid\nA-->B\n```", {
    diagram: () => ({ kind: "flowchart", svg: "<svg></svg>" }),
  });
  doc.body.append(view);
  const click = (el, options) => {
    const event = new window.MouseEvent("click", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "target", { value: el });
    handleProseClick(event, view, options);
    return event;
  };
  const copied = [];
  const opened = [];
  const options = { messageId: "m1", openArtifact: (id, i) => opened.push([id, i]), copy: async (t) => copied.push(t) };
  assert.equal(click(view.querySelector("a"), options).defaultPrevented, true);

  const block = view.querySelector(".cb-mermaid");
  click(block.querySelector('[data-mermaid-toggle="code"]'), options);
  assert.equal(block.getAttribute("data-mermaid-view"), "code");
  assert.deepEqual([...block.querySelectorAll(".cb-seg-btn")].map((b) => b.getAttribute("aria-pressed")), ["false", "true"]);

  click(block.querySelector("[data-open]"), options);
  click(view.querySelector("[data-open]"), { ...options, messageId: null });
  assert.deepEqual(opened, [["m1", 1]]);

  const copyButton = block.querySelector("[data-copy]");
  click(copyButton, options);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(copied, ["A-->B"]);
  assert.equal(copyButton.textContent, "Copied");

  const failing = view.querySelector(".cb:not(.cb-mermaid) [data-copy]");
  click(failing, { ...options, copy: () => Promise.reject(new Error("no clipboard")) });
  await new Promise((r) => setImmediate(r));
  assert.equal(failing.textContent, "Copy");
});

test("a code block's buttons speak the page's language", async () => {
  const { setLanguage, registerTranslations } = await import("../strings/language.js");
  const { plainBlock } = await import("./code-block.js");
  registerTranslations("ar", (await import("../strings/ar/index.js")).default);
  await setLanguage("ar");
  const html = plainBlock("x = 1", "python");
  setLanguage("en");
  assert.match(html, /data-open>فتح<\/button>.*data-copy>نسخ<\/button>/);
  assert.doesNotMatch(html, />Open<|>Copy</);
});
