// A grid projector's costliest picture met at every step of a question:
// Stop while it is laid on its grid ends that at once, Stop while its tiles
// are evaluated ends the evaluation (the one slot is the next question's at
// once), many small pictures and pictures of one pixel's width fit beside
// each other, and the engine's own memory comes back to its kept pixels after
// each. (Kept pixels of changing sizes: grid-kept.test.js; the stoppable
// laying on the grid against the library's own: grid-preparation.test.js.)

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { GREEDY, answered, assertAlive, chatStream, cpuMs, heavyGridEngine, ownMemory, png, sentStream, tempDir } from "./helpers.js";

const dataUrl = (bytes) => `data:image/png;base64,${bytes.toString("base64")}`;
const ask = (urls, text = "What is it?") => ({ ...GREEDY, max_tokens: 2, messages: [{ role: "user", content: [
  ...urls.map((url) => ({ type: "image_url", image_url: { url } })), { type: "text", text },
] }] });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const count = (text, re) => (text.match(re) ?? []).length;

describe("a grid projector's costliest picture at every step of a question", () => {
  const tmp = tempDir();
  let e;
  before(async () => { e = await heavyGridEngine(tmp.dir); });
  after(async () => { await e?.stop(); tmp.remove(); });

  const own = () => ownMemory(e);

  // A streamed request whose client goes once the engine's log since it was
  // sent matches `when`, as the app's Stop does. Resolves to the log's
  // length at the stop.
  function stopWhen(body, when) {
    const seen = e.out.stderr.length;
    return new Promise((resolve, reject) => {
      const req = sentStream(e, body);
      const t0 = performance.now();
      const poll = setInterval(() => {
        if (when(e.out.stderr.slice(seen))) {
          clearInterval(poll);
          req.destroy();
          resolve(e.out.stderr.length);
        } else if (performance.now() - t0 > 60_000) {
          clearInterval(poll);
          req.destroy();
          reject(new Error(`the request never reached its stop:\n${e.out.stderr.slice(seen).slice(-2000)}`));
        }
      }, 2);
    });
  }

  test("Stop while its tiles are evaluated ends the evaluation, and the one slot answers the next questions", async () => {
    const photo = dataUrl(png(7000, 6000, [200, 30, 30]));
    const tiles = /vision: picture chunk evaluated/g;
    for (const after of [1, 8, 30]) {
      // A system line of its own, so no earlier request's positions are reused.
      const body = ask([photo]);
      body.messages.unshift({ role: "system", content: `Stopped after ${after} tiles.` });
      const stoppedAt = await stopWhen(body, (log) => count(log, tiles) >= after);
      await sleep(1500);
      // One tile may be under way when the client goes; no more follow it.
      const later = count(e.out.stderr.slice(stoppedAt), tiles);
      assert.ok(later <= 1, `after ${after} tiles: ${later} more were evaluated once the client had gone`);
      assertAlive(e, `after ${after} tiles`);
      const t0 = performance.now();
      await answered(e, { ...GREEDY, max_tokens: 2, messages: [{ role: "user", content: "Still there?" }] }, `text after ${after} tiles`);
      assert.ok(performance.now() - t0 < 1000, `the text after ${after} tiles waited ${Math.round(performance.now() - t0)} ms`);
      // The stopped question asked again is answered whole.
      await answered(e, body, `again after ${after} tiles`);
    }
    assert.doesNotMatch(e.out.stderr, /took the engine past its bound/);
  });

  test("Stop once the pictures are read ends their laying on the grid", async () => {
    // Not the photo the test before kept: its first ask is decoded, the second read from its kept pixels.
    const photo = dataUrl(png(7000, 6000, [190, 40, 30]));
    for (const [name, when] of [
      ["decoded", (log) => /vision: picture 1 decoded in/.test(log)],
      ["read from its kept pixels", (log) => /vision: picture 1 read from its kept pixels/.test(log)],
    ]) {
      const body = ask([photo]);
      body.messages.unshift({ role: "system", content: `Stopped once ${name}.` });
      const stoppedAt = await stopWhen(body, when);
      await sleep(100);
      const c0 = cpuMs(e);
      await sleep(1000);
      const spent = cpuMs(e) - c0;
      assert.ok(spent < 300, `stopped once ${name}: the engine spent ${spent} ms of CPU in the second after`);
      const log = e.out.stderr.slice(stoppedAt);
      assert.match(log, /vision: the pictures' preparation ended after \d+ ms: the request was stopped/, `stopped once ${name}`);
      assert.doesNotMatch(log, /vision: picture chunk evaluated/, `stopped once ${name}`);
      assertAlive(e, `stopped once ${name}`);
    }
    // Asked again unstopped, the same photo is laid on its grid whole and answered.
    const body = ask([photo]);
    body.messages.unshift({ role: "system", content: "Not stopped." });
    const seen = e.out.stderr.length;
    await answered(e, body, "asked again");
    assert.equal(count(e.out.stderr.slice(seen), /vision: picture chunk evaluated/g), 43);
  });

  test("many small pictures, and pictures one pixel wide, are counted by their own sizes", async () => {
    const start = own();
    for (const [name, sizes, ok] of [
      ["eight of one pixel", Array(8).fill([1, 1]), true],
      ["eight of one tile", Array(8).fill([1024, 1024]), true],
      ["eight of the middle grid size", Array(8).fill([2048, 1024]), true],
      ["four tiles and the costliest", [...Array(4).fill([1024, 1024]), [7000, 6000]], true],
      // A line of pixels is laid on the costliest grid, as a photo is.
      ["one line as wide as the grid", [[7168, 1]], true],
      ["two lines as wide as the grid", [[7168, 1], [1, 6144]], false],
    ]) {
      const body = ask(sizes.map(([w, h], i) => dataUrl(png(w, h, [i * 30, 90, 160]))));
      const r = await chatStream(e.target, e.key, body);
      if (ok) {
        assert.equal(r.status, 200, `${name}: ${r.raw.slice(0, 300)}`);
        assert.ok(r.done, name);
      } else {
        assert.equal(r.status, 400, name);
        assert.equal(JSON.parse(r.raw).error.type, "pictures_memory_error", name);
        assert.match(JSON.parse(r.raw).error.message, /^the request's 2 pictures may take \d+ MB of the engine's memory with this projector, more than the \d+ MB it allows the pictures of one request; send fewer pictures$/, name);
      }
      assertAlive(e, name);
      assert.ok(own() - start < 250e6, `${name}: ${Math.round((own() - start) / 1e6)} MB left held`);
    }
    assert.doesNotMatch(e.out.stderr, /took the engine past its bound/);
  });
});
