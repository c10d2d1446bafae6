// A grid projector whose pictures are heavy: its costliest picture is
// measured at the load, refused two at a time, and taken in question after
// question without the engine holding more than its kept pixels. Its own
// file, with its own engine, which takes turns with the grid projector's
// other cases (heavyGridEngine).

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { PICTURE_COPY_BYTES, REQUEST_MEMORY_BYTES } from "../src/vision.js";
import { GREEDY, chatStream, heavyGridEngine, http, ownMemory, png, tempDir } from "./helpers.js";

const dataUrl = (bytes) => `data:image/png;base64,${bytes.toString("base64")}`;
const ask = (url, text = "What is in this picture?") => ({
  ...GREEDY, max_tokens: 8,
  messages: [{ role: "user", content: [{ type: "image_url", image_url: { url } }, { type: "text", text }] }],
});

// The library holds about 700 MB for one of these pictures (its canvas and
// 43 slices as floats) until the request ends, so two of them pass the
// engine's memory bound.
describe("a grid projector whose pictures are heavy", () => {
  const tmp = tempDir();
  let e;
  before(async () => { e = await heavyGridEngine(tmp.dir); });
  after(async () => { await e?.stop(); tmp.remove(); });

  test("is measured at its load, and a request of more pictures than the bound holds is refused in words, the engine answering on", async () => {
    const { projector } = (await http(e.target, "GET", "/health", { key: e.key })).json;
    assert.equal(projector.loaded, true);
    // The bound less the one picture copied at a time.
    assert.equal(projector.pictures_bytes, REQUEST_MEMORY_BYTES - PICTURE_COPY_BYTES);
    // One picture a request: what the app reads from these two numbers.
    assert.equal(Math.floor(projector.pictures_bytes / projector.picture_bytes), 1, String(projector.picture_bytes));
    const large = () => dataUrl(png(1537, 1537, [90, 120, 30]));
    const two = { stream: true, ...GREEDY, max_tokens: 2, messages: [{ role: "user", content: [
      { type: "image_url", image_url: { url: large() } }, { type: "image_url", image_url: { url: large() } }, { type: "text", text: "?" },
    ] }] };
    const refused = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: two });
    assert.equal(refused.status, 400);
    assert.equal(refused.json.error.type, "pictures_memory_error");
    assert.match(refused.json.error.message, new RegExp(`^the request's 2 pictures may take \\d+ MB of the engine's memory with this projector, more than the ${REQUEST_MEMORY_BYTES / 1e6} MB it allows the pictures of one request; send fewer pictures$`));
    assert.doesNotMatch(e.out.stderr, /vision: requests with pictures: 1/);
    // Each picture is counted by what its own size costs: small ones fit
    // together, beside one that takes a grid size of its own.
    for (const sizes of [[[40, 30], [40, 30]], [[40, 30], [30, 40], [16, 16], [64, 48]], [[2000, 1000], [40, 30]]]) {
      const parts = sizes.map(([w, h], i) => ({ type: "image_url", image_url: { url: dataUrl(png(w, h, [i * 40, 90, 200])) } }));
      const r = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 2, messages: [{ role: "user", content: [...parts, { type: "text", text: "?" }] }] });
      assert.equal(r.status, 200, JSON.stringify(sizes));
      assert.ok(r.done, JSON.stringify(sizes));
    }
    const one = await chatStream(e.target, e.key, { ...ask(large()), max_tokens: 2 });
    assert.equal(one.status, 200);
    assert.ok(one.done);
    assert.equal(e.child.exitCode, null);
    assert.equal(e.child.signalCode, null);
    assert.doesNotMatch(e.out.stderr, /took the engine past its bound/);
  });

  // Each request within the bound, but the library's prepared pictures
  // outlived the request until a collection found them: the next question's
  // picture then took the engine past the bound. What a question leaves
  // held is its kept pixels alone. A request that waits for its slot has
  // prepared its pictures already.
  test("takes its costliest picture in one question after another, in a chat's next question and in two questions at once", async () => {
    const own = () => ownMemory(e);
    const photo = (rgb) => dataUrl(png(7000, 6000, rgb));
    const first = photo([90, 120, 30]);
    const other = photo([30, 60, 200]);
    const one = (url) => chatStream(e.target, e.key, { ...ask(url), max_tokens: 2 });
    const chat = () => chatStream(e.target, e.key, { ...GREEDY, max_tokens: 2, messages: [
      ask(first).messages[0], { role: "assistant", content: "A field." }, { role: "user", content: "And its colour?" },
    ] });
    const start = own();
    for (const [name, run] of [
      ["first", async () => [await one(first)]],
      ["the chat's next question", async () => [await chat()]],
      ["the same photo again", async () => [await one(first)]],
      ["another photo", async () => [await one(other)]],
      ["two at once", () => Promise.all([one(first), one(other)])],
    ]) {
      for (const r of await run()) {
        assert.equal(r.status, 200, name);
        assert.ok(r.done, name);
      }
      assert.equal(e.child.exitCode, null, name);
      assert.equal(e.child.signalCode, null, name);
      // One photo's pixels (126 MB) kept, not the ~700 MB prepared of it.
      const left = own() - start;
      assert.ok(left < 250e6, `${name}: ${Math.round(left / 1e6)} MB left held`);
    }
    assert.match(e.out.stderr, /vision: picture 1 read from its kept pixels/);
    assert.doesNotMatch(e.out.stderr, /took the engine past its bound/);
  });
});
