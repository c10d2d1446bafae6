// BMPs of every header size, bit count and compression, and headers whose
// fields lie, sent to the picture-reading engine: each is read or refused in
// a sentence that names the BMP kind or the bound it passed (never a decode
// failure of no kind), at once and within the engine's memory, and the
// engine goes on answering.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { bmp, bmpCases } from "./bmp-kinds.mjs";
import { GREEDY, chatStream, collect, http, ownMemory, readyEngine, tempDir, writeVisionModel } from "./helpers.js";

const dataUrl = (bytes) => `data:image/bmp;base64,${bytes.toString("base64")}`;
const ask = (url) => ({ ...GREEDY, max_tokens: 4, stream: true, messages: [{ role: "user", content: [{ type: "image_url", image_url: { url } }, { type: "text", text: "What?" }] }] });
const KIND = "picture 1 is a picture in the BMP format, which this computer cannot read; save it as PNG or JPEG";
const BOUND = /^picture 1 (claims \d+ x \d+ pixels, more than the \d+ this engine reads|has no pixels)$/;

describe("BMP kinds", () => {
  const tmp = tempDir();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir);
    e = await readyEngine({ model, extra: ["--mmproj", mmproj] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });

  test("each is read or refused by its kind or its bound, at once", async () => {
    let peak = 0;
    for (const [name, bytes] of bmpCases()) {
      const t0 = Date.now();
      const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: ask(dataUrl(bytes)) });
      const ms = Date.now() - t0;
      peak = Math.max(peak, ownMemory(e));
      assert.equal(e.child.exitCode, null, `${name}: the engine ended: ${e.out.stderr.slice(-800)}`);
      // A real picture of 50 MB is read, not refused: its body alone takes a
      // loaded machine seconds to carry and parse.
      assert.ok(ms < (bytes.length > 10e6 ? 15000 : 5000), `${name} took ${ms} ms`);
      if (r.status === 200) continue;
      assert.equal(r.status, 400, `${name}: ${r.text.slice(0, 200)}`);
      const said = r.json?.error?.message;
      if (bytes.length < 26) assert.equal(said, "picture 1 is not a PNG, JPEG, GIF or BMP picture", name);
      else assert.ok(said === KIND || BOUND.test(said), `${name}: ${said}`);
    }
    assert.ok(peak < 1.5e9, `the engine held ${peak} bytes`);
    const text = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "hello" }] });
    assert.equal(text.status, 200);
    assert.ok(collect(text.chunks).content.length > 0);
  });

  // Information-header sizes no reader takes, 0 and past any BMP's, are
  // named as the broken BMP they are, like 41 or 64; a 40-byte one reads.
  test("an information header of 0 or 0xFFFFFFFF bytes is a BMP this computer cannot read", async () => {
    for (const hsize of [0, 1, 11, 256, 0x10000, 0x7fffffff, 0xffffffff]) {
      const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: ask(dataUrl(bmp({ hsize }))) });
      assert.equal(r.status, 400, String(hsize));
      assert.equal(r.json.error.message, KIND, String(hsize));
    }
    const fine = await chatStream(e.target, e.key, ask(dataUrl(bmp({ hsize: 40 }))));
    assert.equal(fine.status, 200);
  });
});
