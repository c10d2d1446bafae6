// A grid projector's pictures of changing sizes are read from the kept
// pixels only when their bytes are the same, and the engine's own memory
// holds one photo's pixels at most. Its own file, with its own engine, which
// takes turns with the grid projector's other cases (heavyGridEngine).

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { GREEDY, answered, assertAlive, heavyGridEngine, ownMemory, png, tempDir } from "./helpers.js";

const dataUrl = (bytes) => `data:image/png;base64,${bytes.toString("base64")}`;

describe("a grid projector's kept pixels", () => {
  const tmp = tempDir();
  let e;
  before(async () => { e = await heavyGridEngine(tmp.dir); });
  after(async () => { await e?.stop(); tmp.remove(); });

  const own = () => ownMemory(e);

  test("pictures of changing sizes are read from kept pixels only when their bytes are the same", async () => {
    const red = dataUrl(png(7000, 6000, [210, 40, 40]));
    const blue = dataUrl(png(7000, 6000, [30, 30, 200]));
    const redSmall = dataUrl(png(2000, 1000, [210, 40, 40]));
    const blueTiny = dataUrl(png(900, 700, [30, 30, 200]));
    const chat = (pictures) => ({ ...GREEDY, max_tokens: 2, messages: pictures.flatMap((url, i) => [
      { role: "user", content: [{ type: "image_url", image_url: { url } }, { type: "text", text: `Question ${i + 1}?` }] },
      ...(i < pictures.length - 1 ? [{ role: "assistant", content: "A colour." }] : []),
    ]) });
    const start = own();
    // Each row: the question's pictures in order, and for each whether its kept pixels are read.
    for (const [name, pictures, kept] of [
      ["the red photo", [red], [false]],
      ["the chat's next question, a small blue picture after it", [red, blueTiny], [true, false]],
      ["another photo of the same size", [blue], [false]],
      ["the red photo after it", [red], [false]],
      ["the red photo made smaller", [redSmall], [false]],
      ["the smaller one, then the red photo", [redSmall, red], [true, false]],
      ["the chat with its first picture changed", [blue, blueTiny], [false, false]],
    ]) {
      const seen = e.out.stderr.length;
      await answered(e, chat(pictures), name);
      const log = e.out.stderr.slice(seen);
      kept.forEach((k, i) => {
        assert.equal(new RegExp(`vision: picture ${i + 1} read from its kept pixels`).test(log), k, `${name}: picture ${i + 1}\n${log.slice(0, 600)}`);
        assert.equal(new RegExp(`vision: picture ${i + 1} decoded in`).test(log), !k, `${name}: picture ${i + 1}`);
      });
      assertAlive(e, name);
      // One photo's pixels (126 MB) kept at most.
      assert.ok(own() - start < 250e6, `${name}: ${Math.round((own() - start) / 1e6)} MB left held`);
    }
  });
});
