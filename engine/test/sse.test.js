// The event stream's coalescing: order kept, the first token never waits,
// fast tokens share a write, and nothing is left held once the stream ends.

import assert from "node:assert/strict";
import { test } from "node:test";
import { EventStream } from "../src/sse.js";

function sink() {
  const writes = [];
  return { writes, res: { write: (t) => { writes.push(t); return true; } } };
}

test("fast token events share writes, in order, and end() leaves nothing held", async () => {
  const { writes, res } = sink();
  const s = new EventStream(res, () => false, { holdMs: 50 });
  s.send({ head: 1 });
  s.sendToken({ t: 1 }); // first token: out at once despite the header just before
  assert.equal(writes.length, 2);
  for (let i = 2; i <= 5; i++) s.sendToken({ t: i });
  assert.equal(writes.length, 2, "tokens within the hold wait");
  await new Promise((r) => setTimeout(r, 80));
  assert.equal(writes.length, 3, "the hold timer wrote them");
  s.sendToken({ t: 6 });
  s.send("[DONE]");
  s.flush();
  const text = writes.join("");
  const events = text.split("\n\n").filter(Boolean).map((e) => e.slice("data: ".length));
  assert.deepEqual(events, ['{"head":1}', '{"t":1}', '{"t":2}', '{"t":3}', '{"t":4}', '{"t":5}', '{"t":6}', "[DONE]"]);
  await new Promise((r) => setTimeout(r, 80));
  assert.equal(writes.join(""), text, "no write after the end");
});

test("a closed client gets nothing and no timer outlives the stream", async () => {
  const { writes, res } = sink();
  let closed = false;
  const s = new EventStream(res, () => closed, { holdMs: 30 });
  s.sendToken({ t: 1 });
  s.sendToken({ t: 2 });
  closed = true;
  s.flush();
  assert.equal(s.timer, null);
  assert.equal(writes.length, 1);
});
