// The event stream: nothing is written while a token is being handled, order
// is kept, fast tokens share a write, the first token after a quiet spell
// waits for nothing but the event loop, nothing is left held once the stream
// is flushed; and the per-token chunk text is the chunk object's own JSON.

import assert from "node:assert/strict";
import { test } from "node:test";
import { setImmediate as turn } from "node:timers/promises";
import { ChunkText } from "../src/chat.js";
import { EventStream } from "../src/sse.js";

function sink() {
  const writes = [];
  return { writes, res: { write: (t) => { writes.push(t); return true; } } };
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const eventsOf = (text) => text.split("\n\n").filter(Boolean).map((e) => e.slice("data: ".length));

test("writes wait for the event loop only, fast tokens share writes, in order, and flush() leaves nothing held", async () => {
  const { writes, res } = sink();
  const s = new EventStream(res, () => false, { holdMs: 50 });
  s.send({ head: 1 });
  s.sendToken({ t: 1 });
  assert.equal(writes.length, 0, "nothing is written while the caller still works on the token");
  await turn();
  assert.deepEqual(writes, ['data: {"head":1}\n\ndata: {"t":1}\n\n'], "header and first token leave in the same turn");
  for (let i = 2; i <= 5; i++) s.sendToken({ t: i });
  await turn();
  assert.equal(writes.length, 1, "tokens within the hold wait");
  await sleep(80);
  assert.equal(writes.length, 2, "the hold timer wrote them");
  await sleep(80);
  s.sendToken({ t: 6 }); // after a quiet spell: out in this turn again
  await turn();
  assert.equal(writes.length, 3);
  s.sendToken('{"t":7}'); // already JSON: sent as it stands
  s.send("[DONE]");
  s.flush();
  const text = writes.join("");
  assert.deepEqual(eventsOf(text), ['{"head":1}', '{"t":1}', '{"t":2}', '{"t":3}', '{"t":4}', '{"t":5}', '{"t":6}', '{"t":7}', "[DONE]"]);
  await sleep(80);
  assert.equal(writes.join(""), text, "no write after the flush");
  assert.equal(s.timer, null);
  assert.equal(s.immediate, null);
});

test("a closed client gets nothing and no timer outlives the stream", async () => {
  const { writes, res } = sink();
  let closed = false;
  const s = new EventStream(res, () => closed, { holdMs: 30 });
  s.sendToken({ t: 1 });
  await turn();
  s.sendToken({ t: 2 });
  closed = true;
  s.flush();
  assert.equal(s.timer, null);
  assert.equal(s.immediate, null);
  assert.equal(writes.length, 1);
  await sleep(50);
  assert.equal(writes.length, 1);
});

test("token chunk text is byte for byte JSON.stringify of the chunk object", () => {
  const fieldSets = [
    { created: 1700000000, id: "chatcmpl-00ff", model: "tiny.gguf", system_fingerprint: "b1-abc", object: "chat.completion.chunk" },
    { created: 0, id: "x", model: 'we"ird\\name\u2028', system_fingerprint: undefined, object: "chat.completion.chunk" },
  ];
  const texts = ["", "plain", " leading space", 'quote " and \\ backslash', "line\nfeed\ttab\r", "\u0000\u001f\u007f", "é日本語🙂", "\ud800 lone surrogate", "</script>\u2029"];
  for (const fields of fieldSets) {
    const c = new ChunkText(fields);
    for (const text of texts) {
      assert.equal(c.contentDelta(text), JSON.stringify({ choices: [{ finish_reason: null, index: 0, delta: { content: text } }], ...fields }));
      assert.equal(c.reasoningDelta(text), JSON.stringify({ choices: [{ finish_reason: null, index: 0, delta: { reasoning_content: text } }], ...fields }));
    }
  }
});
