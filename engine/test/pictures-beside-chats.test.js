// Another chat's small picture question beside costly pictures being
// decoded: with one slot, and with as many costly chats as slots, the small
// question is answered in a fraction of the costly decode's time, the engine
// stays within its bound and the costly questions are answered too; Stop
// ends each costly decode. Still to do: a 16-bit interlaced PNG of 49
// megapixels claims nearly the whole memory bound, so another chat's
// ordinary photo waits for its whole decode.

import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { oneByteScans, progressiveJpeg, png as rowsPng } from "../../tools/tiny-model/costly-pictures.mjs";
import { BESIDE_DEADLINE, GREEDY, chatStream, collect, cpuMs, png, readyEngine, sentStream, tempDir, untilLogged, writeVisionModel } from "./helpers.js";
import { REQUEST_MEMORY_BYTES } from "../src/vision.js";

const dataUrl = (bytes, mime) => `data:${mime};base64,${bytes.toString("base64")}`;
const ask = (urls, text) => ({ ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: [
  ...urls.map((url) => ({ type: "image_url", image_url: { url } })), { type: "text", text },
] }] });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each costly picture of its own bytes (a byte after its end), so none is
// read from another's kept pixels.
let serial = 0;
const costly = {
  "progressive grey JPEG of four one-byte scans": () => dataUrl(Buffer.concat([oneByteScans({ width: 7000, height: 7000, scans: 4 }), Buffer.from([serial++ & 0xff])]), "image/jpeg"),
  "progressive colour JPEG of 40 scans": () => dataUrl(Buffer.concat([progressiveJpeg({ width: 7000, height: 6000, scans: 40, components: 3 }), Buffer.from([serial++ & 0xff])]), "image/jpeg"),
  "interlaced 16-bit PNG with alpha": () => dataUrl(Buffer.concat([rowsPng(6000, 5000, { depth: 16, colour: 6, interlaced: true }), Buffer.from([serial++ & 0xff])]), "image/png"),
};

for (const slots of [1, 2]) {
  describe(`a small picture question of another chat, ${slots} slot(s)`, () => {
    const tmp = tempDir();
    let e;
    before(async () => {
      const { model, mmproj } = writeVisionModel(tmp.dir);
      e = await readyEngine({ model, parallel: slots, extra: ["--mmproj", mmproj, ...BESIDE_DEADLINE] });
    });
    after(async () => { await e?.stop(); tmp.remove(); });
    const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${e.child.pid}/status`, "latin1"))[1]);
    let shade = 0;
    const small = () => dataUrl(png(64, 48, [20, 100 + (shade++ % 150), 90]), "image/png");

    // With one slot one costly chat; with two slots, two at once.
    for (const [kind, make] of Object.entries(costly)) {
      test(`is answered beside ${slots} ${kind}(s) being decoded`, async () => {
        const t0 = performance.now();
        const alone = await chatStream(e.target, e.key, ask([small()], "Alone?"));
        const aloneMs = performance.now() - t0;
        assert.equal(alone.status, 200, alone.raw.slice(0, 300));

        writeFileSync(`/proc/${e.child.pid}/clear_refs`, "5");
        const rss = kb("VmRSS");
        const seen = e.out.stderr.length;
        const heavy = Array.from({ length: slots }, (_, i) => chatStream(e.target, e.key, ask([make()], `Costly ${i}?`)));
        // Every costly request has claimed its memory (two 16-bit PNGs do not
        // fit the bound together, so the second waits) and one is decoding.
        const started = (log) => (log.match(/vision: the request's pictures claim/g) ?? []).length >= slots && /vision: requests with pictures: [1-9]/.test(log);
        await untilLogged(e, seen, started, { limitMs: 10_000 });
        await sleep(100);
        const t1 = performance.now();
        const beside = await chatStream(e.target, e.key, ask([small()], "Beside?"));
        const besideMs = performance.now() - t1;
        const text = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "And text?" }] });
        const answers = await Promise.all(heavy);
        const log = e.out.stderr.slice(seen);
        const decodes = (log.match(/vision: picture 1 decoded in (\d+) ms/g) ?? []).map((l) => Number(/in (\d+)/.exec(l)[1]));
        // The costly decodes are the slowest; the small picture's is one of them too.
        const slowMs = Math.min(...[...decodes].sort((a, b) => b - a).slice(0, slots));
        const figures = `the small question took ${Math.round(besideMs)} ms beside decodes of at least ${slowMs} ms, ${Math.round(aloneMs)} ms alone`;
        process.stderr.write(`# ${kind}, ${slots} slot(s): ${figures}\n`);
        assert.equal(beside.status, 200, beside.raw.slice(0, 300));
        assert.ok(collect(beside.chunks).content.length > 0);
        assert.equal(text.status, 200);
        for (const a of answers) assert.equal(a.status, 200, a.raw.slice(0, 300));
        assert.equal(decodes.length, slots + 1, log);
        assert.ok(slowMs >= 250, `the costly pictures decoded too fast to show a wait: ${figures}`);
        assert.ok(besideMs < slowMs / 3 && besideMs < 2 * aloneMs + 1000, figures);
        assert.ok((kb("VmHWM") - rss) * 1024 <= REQUEST_MEMORY_BYTES, `the engine grew by ${Math.round((kb("VmHWM") - rss) / 1000)} MB`);
        assert.doesNotMatch(log, /took the engine past its bound/);
        assert.equal(e.child.exitCode, null);
      });
    }
  });
}

describe("Stop and the memory bound beside one costly picture, one slot", () => {
  const tmp = tempDir();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir);
    e = await readyEngine({ model, parallel: 1, extra: ["--mmproj", mmproj, ...BESIDE_DEADLINE] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });
  // Sent, and its client gone 100 ms after its picture work began, as the app's Stop does.
  async function stoppedWhileDecoding(body) {
    const seen = e.out.stderr.length;
    const req = sentStream(e, body);
    await untilLogged(e, seen, /vision: requests with pictures: 1/, { limitMs: 10_000 });
    await sleep(100);
    req.destroy();
    const cpu0 = cpuMs(e);
    await sleep(1000);
    return { spent: cpuMs(e) - cpu0, log: e.out.stderr.slice(seen) };
  }

  const kinds = [
    // Its rows are inflated, de-interlaced and narrowed after its data is read.
    ["an interlaced 16-bit PNG with alpha of 49 megapixels", () => rowsPng(7000, 7000, { depth: 16, colour: 6, interlaced: true }), "image/png", false],
    // Its scans carry a few bytes each: the decoder reads them all at once,
    // and then turns its blocks into pixels.
    ["a colour progressive JPEG of 99 scans", () => progressiveJpeg({ width: 7000, height: 7000, scans: 99, components: 3 }), "image/jpeg", false],
    // Each of its scans decodes every coefficient of every block.
    ["a grey progressive JPEG of four one-byte scans", () => oneByteScans({ width: 7000, height: 7000, scans: 4 }), "image/jpeg", false],
  ];
  for (const [kind, make, mime, todo] of kinds) {
    test(`Stop 100 ms into the decode of ${kind} ends it`, { todo }, async () => {
      const { spent, log } = await stoppedWhileDecoding(ask([dataUrl(Buffer.concat([make(), Buffer.from([serial++ & 0xff])]), mime)], `Stopped ${kind}?`));
      process.stderr.write(`# ${kind}: ${spent} ms of CPU in the second after the stop\n`);
      // A Stop ends the work within the half second a person is promised.
      assert.ok(spent < 500, `the engine spent ${spent} ms of CPU in the second after the stop:\n${log}`);
      const next = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "still there?" }] });
      assert.equal(next.status, 200);
    });
  }

  test("an ordinary photo of another chat does not wait for a picture that claims nearly the whole bound", { todo: "a 49-megapixel 16-bit interlaced PNG claims 1.19 GB of the 1.2 GB bound" }, async () => {
    const photo = () => dataUrl(Buffer.concat([rowsPng(1600, 1200), Buffer.from([serial++ & 0xff])]), "image/png");
    const t0 = performance.now();
    const alone = await chatStream(e.target, e.key, ask([photo()], "Photo alone?"));
    const aloneMs = performance.now() - t0;
    assert.equal(alone.status, 200);
    const seen = e.out.stderr.length;
    const heavy = chatStream(e.target, e.key, ask([dataUrl(Buffer.concat([rowsPng(7000, 7000, { depth: 16, colour: 6, interlaced: true }), Buffer.from([serial++ & 0xff])]), "image/png")], "Heavy?"));
    await untilLogged(e, seen, /vision: requests with pictures: 1/);
    await sleep(50);
    const t1 = performance.now();
    const beside = await chatStream(e.target, e.key, ask([photo()], "Photo beside?"));
    const besideMs = performance.now() - t1;
    const heavyDone = await heavy;
    assert.equal(beside.status, 200);
    assert.equal(heavyDone.status, 200);
    const decodeMs = Number(/vision: picture 1 decoded in (\d+) ms/.exec(e.out.stderr.slice(seen))?.[1]);
    assert.ok(besideMs < decodeMs / 3 && besideMs < aloneMs + 1000, `the photo took ${Math.round(besideMs)} ms beside a decode of ${decodeMs} ms, ${Math.round(aloneMs)} ms alone`);
  });
});

describe("pictures whose claims pass the memory bound", () => {
  const tmp = tempDir();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir);
    e = await readyEngine({ model, parallel: 2, extra: ["--mmproj", mmproj, ...BESIDE_DEADLINE] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });

  test("are refused in words that fit their count, and the engine answers the next question", async () => {
    const heavy = (height) => dataUrl(rowsPng(7000, height, { depth: 16, colour: 6, interlaced: true }), "image/png");
    const bound = REQUEST_MEMORY_BYTES / 1e6;
    const cases = [
      // 50 megapixels, within the pixel bound, whose decoder alone passes the memory bound.
      ["one 16-bit interlaced PNG of 7000 x 7142", [heavy(7142)], new RegExp(`^the request's picture may take \\d+ MB of the engine's memory with this projector, more than the ${bound} MB it allows the pictures of one request; send a smaller picture$`)],
      ["two 16-bit interlaced PNGs of 7000 x 7000", [heavy(7000), heavy(7001)], new RegExp(`^the request's 2 pictures may take \\d+ MB of the engine's memory with this projector, more than the ${bound} MB it allows the pictures of one request; send fewer pictures$`)],
      ["the same 16-bit interlaced PNG twice", [heavy(7000), heavy(7000)], new RegExp(`^the request's 2 pictures may take \\d+ MB of the engine's memory with this projector, more than the ${bound} MB it allows the pictures of one request; send fewer pictures$`)],
    ];
    for (const [name, urls, words] of cases) {
      const t0 = performance.now();
      const r = await chatStream(e.target, e.key, ask(urls, name));
      assert.equal(r.status, 400, name);
      assert.match(JSON.parse(r.raw).error.message, words, name);
      assert.ok(performance.now() - t0 < 6000, `${name} took ${Math.round(performance.now() - t0)} ms to refuse`);
    }
    const next = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "still there?" }] });
    assert.equal(next.status, 200);
    assert.equal(e.child.exitCode, null);
  });
});
