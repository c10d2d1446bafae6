// The reply splitter on its own: pieces cut at every awkward place must give
// the same events as the whole text, and markers must never leak.

import assert from "node:assert/strict";
import { test } from "node:test";
import { ReplyParser } from "../src/reply-parser.js";
import { makeTinyModel, makeTinyProjector, projectorPath } from "../../tools/tiny-model/make-tiny-model.mjs";

function run(options, pieces) {
  const p = new ReplyParser(options);
  const events = [];
  for (const piece of pieces) events.push(...p.push(piece));
  events.push(...p.finish());
  const out = { content: "", reasoning: "", tools: [] };
  for (const e of events) {
    if (e.content !== undefined) out.content += e.content;
    if (e.reasoning !== undefined) out.reasoning += e.reasoning;
    if (e.toolCall) out.tools.push([e.toolCall.index, e.toolCall.function.name, e.toolCall.function.arguments]);
  }
  out.stopped = p.stopped;
  return out;
}

// Every way of cutting the text into two or three pieces.
function cuts(text) {
  const all = [[text]];
  for (let i = 1; i < text.length; i++) {
    all.push([text.slice(0, i), text.slice(i)]);
    for (let j = i + 1; j < text.length; j += 3) all.push([text.slice(0, i), text.slice(i, j), text.slice(j)]);
  }
  return all;
}

const CASES = [
  {
    name: "think block then answer",
    options: { reasoning: true },
    text: "  <think>weigh it</think>\n\nThe answer.",
    want: { content: "The answer.", reasoning: "weigh it", tools: [] },
  },
  {
    name: "think opened by the prompt",
    options: { reasoning: true, startInReasoning: true },
    text: "still thinking</think>done",
    want: { content: "done", reasoning: "still thinking", tools: [] },
  },
  {
    name: "reasoning format none keeps the markup as text",
    options: { reasoning: false },
    text: "<think>x</think>y",
    want: { content: "<think>x</think>y", reasoning: "", tools: [] },
  },
  {
    name: "a think tag later in the answer is text",
    options: { reasoning: true },
    text: "a <think>b</think>",
    want: { content: "a <think>b</think>", reasoning: "", tools: [] },
  },
  {
    name: "two tool calls after some text",
    options: { tools: true },
    text: 'Let me look.<tool_call>\n{"name": "search", "arguments": {"q": "sea"}}\n</tool_call>\n<tool_call>{"name":"open","arguments":"{\\"id\\":2}"}</tool_call>',
    want: { content: "Let me look.", reasoning: "", tools: [[0, "search", '{"q":"sea"}'], [1, "open", '{"id":2}']] },
  },
  {
    name: "a tool call that is not JSON stays text",
    options: { tools: true },
    text: "<tool_call>oops</tool_call>",
    want: { content: "<tool_call>oops</tool_call>", reasoning: "", tools: [] },
  },
  {
    name: "an unfinished tool call is handed back as text",
    options: { tools: true },
    text: 'ok <tool_call>{"name":',
    want: { content: 'ok <tool_call>{"name":', reasoning: "", tools: [] },
  },
  {
    name: "without tools the markup is text",
    options: { tools: false },
    text: "<tool_call>{}</tool_call>",
    want: { content: "<tool_call>{}</tool_call>", reasoning: "", tools: [] },
  },
  {
    name: "a stop string cuts the answer, the first one wins",
    options: { stops: ["<|im_end|>", "END"] },
    text: "hello END world<|im_end|>",
    want: { content: "hello ", reasoning: "", tools: [] },
  },
  {
    name: "a stop string inside the reasoning ends it there",
    options: { reasoning: true, startInReasoning: true, stops: ["\n\n\n\n"] },
    text: "abc\n\n\n\ndef",
    want: { content: "", reasoning: "abc", tools: [] },
  },
];

for (const c of CASES) {
  test(`reply parser: ${c.name}, cut at every place`, () => {
    for (const pieces of cuts(c.text)) {
      const got = run(c.options, pieces);
      assert.deepEqual({ content: got.content, reasoning: got.reasoning, tools: got.tools }, c.want, JSON.stringify(pieces));
    }
  });
}

test("reply parser: a partial stop string is held back until it is decided", () => {
  const p = new ReplyParser({ stops: ["STOP"] });
  assert.deepEqual(p.push("abc ST"), [{ content: "abc " }]);
  assert.deepEqual(p.push("ART"), [{ content: "START" }]);
  assert.deepEqual(p.push(" STO"), [{ content: " " }]);
  assert.deepEqual(p.push("P!"), []);
  assert.equal(p.stopped, true);
});

test("reply parser: a long reply, fed a few characters at a time, keeps every character and still stops and splits after many kilobytes", () => {
  const filler = "All work and no play. ".repeat(400); // well past the point where old text is dropped
  const text = `<think>${filler}</think>${filler}<tool_call>{"name":"f","arguments":{}}</tool_call>${filler}<|im_end|>after`;
  for (const step of [1, 3, 7]) {
    const pieces = [];
    for (let i = 0; i < text.length; i += step) pieces.push(text.slice(i, i + step));
    const got = run({ reasoning: true, tools: true, stops: ["<|im_end|>"] }, pieces);
    assert.equal(got.reasoning, filler);
    assert.equal(got.content, filler + filler);
    assert.deepEqual(got.tools, [[0, "f", "{}"]]);
    assert.equal(got.stopped, true);
  }
});

test("tiny model maker: same seed same bytes, another seed other weights, a GGUF v3 file", () => {
  for (const kind of ["chat", "thinking", "embed", "rerank"]) {
    const a = makeTinyModel({ kind, seed: 3 });
    assert.equal(a.toString("latin1", 0, 4), "GGUF");
    assert.equal(a.readUInt32LE(4), 3);
    assert.ok(a.equals(makeTinyModel({ kind, seed: 3 })), kind);
    assert.ok(!a.equals(makeTinyModel({ kind, seed: 4 })), kind);
  }
  // A picture-reading model is the chat model; its projector is made beside it.
  assert.ok(makeTinyModel({ kind: "vision", seed: 3 }).equals(makeTinyModel({ kind: "chat", seed: 3 })));
  const p = makeTinyProjector({ seed: 3 });
  assert.equal(p.toString("latin1", 0, 4), "GGUF");
  assert.ok(p.equals(makeTinyProjector({ seed: 3 })));
  assert.ok(!p.equals(makeTinyProjector({ seed: 4 })));
  assert.equal(projectorPath("/m/tiny.gguf"), "/m/tiny.mmproj.gguf");
  assert.throws(() => makeTinyModel({ kind: "audio" }));
});
