// node --test: the artifacts of an answer: kinds, titles, the keys that
// make later blocks versions, names, and the web page a preview frame gets.
import test from "node:test";
import assert from "node:assert/strict";
import { collect, createArtifactCollector, kindOf, displayName, pageReadiness, pageDocument } from "./artifacts.js";

test("each block's kind comes from its language, else from how its text begins", () => {
  for (const [lang, text, want] of [
    ["svg", "x", "svg"], ["html", "", "html"], ["htm", "", "html"], ["mermaid", "", "mermaid"], ["mmd", "", "mermaid"],
    ["xml", "  <SVG viewBox='0 0 1 1'/>", "svg"], ["", "<svg/>", "svg"], ["", "\n<!DOCTYPE html><p>", "html"], ["", "<html>", "html"],
    ["xml", "<html>", "code"], ["python", "<svg/>", "code"], ["", "plain", "code"], ["json", "{\"type\":\"bar\"}", "code"],
    ["chart", "{\"type\":\"bar\"", "chart"], ["json", "{\"type\":\"pie\",\"labels\":[\"a\"],\"values\":[2]}", "chart"],
    ["csv", "a,b\nx,1\ny,2", "chart"], ["csv", "a,b\nx,1", "code"], ["", "{\"type\":\"line\",\"labels\":[\"a\"],\"values\":[1]}", "chart"],
  ]) assert.equal(kindOf(lang, text), want, `${lang} ${text}`);
});

test("blocks of later answers with the same title, or at the same place, are versions of each other", () => {
  const messages = [
    { id: "u1", role: "user", content: "```python\nnot mine\n```", createdAt: 1 },
    { id: "a2", role: "assistant", createdAt: 3, content: "```html\n<title>Clock</title><p>2\n```\n```python\nprint(2)\n```" },
    { id: "a1", role: "assistant", createdAt: 2, content: "Intro\n\n- step\n\n  ```py {title}\n  print(1)\n  ```\n\n```html\n<TITLE> Clock </TITLE><p>1\n```" },
    { id: "a3", role: "assistant", createdAt: 3, content: "```mermaid\n---\ntitle: Flow\n---\nflowchart LR\n  A --> B\n```\n```\nplain\n```" },
  ];
  const list = collect(messages);
  assert.deepEqual(list.map((a) => [a.id, a.kind, a.lang, a.key, displayName(a)]), [
    ["a1#0", "code", "py", "code:py:#0", "py 1"],
    ["a1#1", "html", "html", "html:t:clock", "Clock"],
    ["a2#0", "html", "html", "html:t:clock", "Clock"],
    ["a2#1", "code", "python", "code:python:#1", "python 2"],
    ["a3#0", "mermaid", "mermaid", "mermaid:t:flow", "Flow"],
    ["a3#1", "code", "", "code:text:#1", "text 2"],
  ]);
  assert.equal(list[0].source, "print(1)");
});

test("a branch switched away from keeps its artifacts, marked as not shown, until another thread opens", () => {
  const gather = createArtifactCollector();
  const q = { id: "u1", role: "user", content: "draw", createdAt: 1 };
  const first = { id: "a1", role: "assistant", createdAt: 2, content: "```svg\n<svg><title>Logo</title></svg>\n```" };
  const second = { id: "a2", role: "assistant", createdAt: 3, content: "```svg\n<svg><title>Logo</title><rect/></svg>\n```" };
  let seen = gather("t1", [q, first]);
  assert.deepEqual(seen.list.map((a) => a.id), ["a1#0"]);
  // Regenerated: the other answer is shown, the first stays as a version.
  seen = gather("t1", [q, second]);
  assert.deepEqual(seen.list.map((a) => [a.id, a.key, seen.shown.has(a.messageId)]), [["a1#0", "svg:t:logo", false], ["a2#0", "svg:t:logo", true]]);
  // A message is read once: text arriving later under the same id adds nothing.
  seen = gather("t1", [q, { ...second, content: second.content + "\n```py\nx\n```" }]);
  assert.equal(seen.list.length, 2);
  seen = gather("t2", [q, second]);
  assert.deepEqual(seen.list.map((a) => a.id), ["a2#0"]);
});

test("a web page waits for its closing tags and is framed with its own policy", () => {
  for (const [text, want] of [["", "empty"], ["  \n", "empty"], ["<script>go()", "incomplete"], ["<style>p{}", "incomplete"],
    ["<script>a</script><style></style><p>", "ready"]]) assert.equal(pageReadiness(text), want, text);
  const doc = pageDocument("<!DOCTYPE html><HTML><head><title>T</title></head><body class=x><p>hi</p></body></html>");
  assert.match(doc, /^<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="default-src 'none';/);
  assert.ok(doc.includes("<title>T</title><p>hi</p></body></html>"));
  assert.equal((doc.match(/<body/g) ?? []).length, 1);
});
