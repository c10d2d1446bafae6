// Pictures whose decoding asks far more work than their bytes (a progressive
// JPEG that repeats its last scan 130,000 times, PNG data that inflates past
// its pixels) are refused in words before a decoder walks them; pictures are
// read on threads of their own, so text and another chat's pictures in the
// other slot are answered while they decode; a stopped request's decoding
// ends in the engine; and what the decoder holds for each kind of picture
// (a progressive JPEG's coefficients, a 16-bit or interlaced PNG's rows) is
// claimed on the engine's memory bound, so requests decoded side by side
// stay within it.

import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { costlyPictures, oneByteScans, png as rowsPng, progressiveJpeg, shortCopies } from "../../tools/tiny-model/costly-pictures.mjs";
import { BESIDE_DEADLINE, GREEDY, chatStream, collect, cpuMs, http, png, readyEngine, sentStream, tempDir, untilLogged, writeVisionModel } from "./helpers.js";
import { JPEG_STEPS_BEFORE_FRAME, REQUEST_MEMORY_BYTES } from "../src/vision.js";

const dataUrl = (bytes, mime) => `data:${mime};base64,${bytes.toString("base64")}`;
const askAbout = (urls, text = "What is in this picture?") => ({
  ...GREEDY, max_tokens: 4,
  messages: [{ role: "user", content: [...urls.map((url) => ({ type: "image_url", image_url: { url } })), { type: "text", text }] }],
});


// A 49-megapixel grey JPEG whose four scans of one byte decode every
// coefficient of every block (about a second of decoding), told apart by `n`.
const heavyJpeg = (n) => dataUrl(Buffer.concat([oneByteScans({ width: 7000, height: 7000, scans: 4 }), Buffer.from([n & 0xff])]), "image/jpeg");

// A chat request whose connection is closed after `ms`, as the app's Stop does.
function stoppedAfter(engine, body, ms) {
  return new Promise((resolve) => {
    const req = sentStream(engine, body);
    req.on("close", resolve);
    setTimeout(() => req.destroy(), ms);
  });
}

describe("pictures whose decoding asks more than their bytes", () => {
  const tmp = tempDir();
  const pictures = costlyPictures();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir);
    e = await readyEngine({ model, parallel: 2, extra: ["--mmproj", mmproj, ...BESIDE_DEADLINE] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });

  test("are refused in words within moments, and ordinary pictures of the same forms are read", async () => {
    const cases = [
      ["scans-130000.jpg", /^picture 1 is a progressive JPEG of 130000 scans, more than the 100 a picture is read in$/],
      ["scans-130000-small.jpg", /^picture 1 is a progressive JPEG of 130000 scans, more than the 100 a picture is read in$/],
      ["lossless.jpg", /^picture 1 is a lossless or hierarchical JPEG, which no reader here decodes$/],
      // The app writes such a picture anew before it is sent; sent as it is, it is refused.
      ["arithmetic.jpg", /^picture 1 could not be decoded$/],
      ["inflates-past.png", /^picture 1 is a PNG whose data inflates past the 3630 bytes its pixels take$/],
      ["many-ztxt.png", /^picture 1 is a PNG of 200 compressed text or profile chunks, more than the 16 a picture is read with$/],
      // stb_image decodes a sequential frame's repeated scan again in full: a hundred take seconds.
      ["sequential-100.jpg", /^picture 1 is a sequential JPEG of 100 scans, more than its 1 colour component takes$/],
      ["sequential-130000.jpg", /^picture 1 is a sequential JPEG of 130000 scans, more than its 1 colour component takes$/],
      ["arithmetic-130000.jpg", /^picture 1 is a progressive JPEG of 130000 scans, more than the 100 a picture is read in$/],
      ["behind-markers-130000.jpg", /^picture 1 is a progressive JPEG of 130000 scans, more than the 100 a picture is read in$/],
      ["restarts-130000.jpg", /^picture 1 is a progressive JPEG of 130000 scans, more than the 100 a picture is read in$/],
      // A hundred scans, within the limit, of one byte each, which took the
      // engine 14 s: what they ask is counted before a decode.
      ["one-byte-scans-100.jpg", /^picture 1 is a JPEG whose scans go over its blocks 103 times, more than the 5 a picture is read in$/],
      // Within the pass limit, seconds of decoding: four colour planes, and
      // a long code its decoder reads from made-up bits again and again.
      ["four-planes-at-passes.jpg", /^picture 1 is a JPEG whose scans and colour planes ask about 6910 ms of decoding, more than the 2500 ms a picture is read in$/],
      ["long-codes.jpg", /^picture 1 is a JPEG whose scans and colour planes ask about 5471 ms of decoding, more than the 2500 ms a picture is read in$/],
      // Its rows inflate to 1.6 GB: refused from its header alone.
      ["pixels-past.png", /^picture 1 claims 14000 x 14000 pixels, more than the 50000000 this engine reads$/],
    ];
    // The same within the scan limit in other dresses: a band of one
    // coefficient a scan (each scan still visits every block), and the
    // scans spread over three colour planes.
    pictures["narrow-bands-99.jpg"] = oneByteScans({ width: 7000, height: 7000, scans: 99, from: 7, to: 7 });
    cases.push(["narrow-bands-99.jpg", /^picture 1 is a JPEG whose scans go over its blocks 7 times, more than the 5 a picture is read in$/]);
    pictures["colour-99.jpg"] = oneByteScans({ width: 7000, height: 7000, scans: 99, components: 3 });
    cases.push(["colour-99.jpg", /^picture 1 is a JPEG whose scans go over its blocks 35 times, more than the 5 a picture is read in$/]);
    // Millions of empty segments or fill bytes before a small frame: each was
    // walked on the main thread, where a Stop waited and every other chat with
    // it. Refused one step past the bound; the bound itself is read below.
    const crowded = (filler, n) => { const j = progressiveJpeg({ width: 64, height: 64, scans: 10 }); return Buffer.concat([j.subarray(0, 2), Buffer.from(Array(n).fill(filler).flat()), j.subarray(2)]); };
    pictures["crowded-comments.jpg"] = crowded([0xff, 0xfe, 0x00, 0x02], JPEG_STEPS_BEFORE_FRAME - 1);
    pictures["crowded-fill.jpg"] = crowded([0xff], 12_000_000);
    pictures["at-bound-comments.jpg"] = crowded([0xff, 0xfe, 0x00, 0x02], JPEG_STEPS_BEFORE_FRAME - 2);
    for (const name of ["crowded-comments.jpg", "crowded-fill.jpg"]) cases.push([name, new RegExp(`^picture 1 is a JPEG of more than ${JPEG_STEPS_BEFORE_FRAME} markers before its frame$`)]);
    // One scan past the limit, its data holding stuffed bytes that are no markers.
    pictures["scans-101.jpg"] = progressiveJpeg({ width: 300, height: 300, scans: 101 });
    cases.push(["scans-101.jpg", /^picture 1 is a progressive JPEG of 101 scans, more than the 100 a picture is read in$/]);
    for (const [name, words] of cases) {
      const t0 = performance.now();
      const r = await http(e.target, "POST", "/v1/chat/completions", {
        key: e.key, body: { stream: true, ...askAbout([dataUrl(pictures[name], name.endsWith(".png") ? "image/png" : "image/jpeg")]) },
      });
      const ms = performance.now() - t0;
      assert.equal(r.status, 400, name);
      assert.match(r.json.error.message, words, name);
      assert.equal(r.json.error.picture, 1);
      // Seconds, where decoding them took minutes: the 10 MB body is parsed on a loaded machine too.
      assert.ok(ms < 6000, `${name} took ${Math.round(ms)} ms to refuse`);
    }
    // What scans may ask, at the bound and one coefficient of every block past it.
    const atBound = [[1, 63], [1, 63], [1, 63], [1, 63], [1, 49]];
    const bounded = [
      ["at the bound", oneByteScans({ width: 64, height: 64, bands: atBound }), 200],
      ["past the bound", oneByteScans({ width: 64, height: 64, bands: [...atBound.slice(0, 4), [1, 50]] }), 400],
    ];
    for (const [name, bytes, status] of bounded) {
      const r = await chatStream(e.target, e.key, askAbout([dataUrl(bytes, "image/jpeg")]));
      assert.equal(r.status, status, `${name}: ${r.raw.slice(0, 300)}`);
      if (status === 400) assert.match(JSON.parse(r.raw).error.message, /^picture 1 is a JPEG whose scans go over its blocks 6 times, more than the 5 a picture is read in$/);
    }
    // The same 7000 x 7000 picture in ten scans, a PNG in 600,000 chunks and one whose first is empty are read.
    for (const [name, mime] of [["scans-10.jpg", "image/jpeg"], ["at-bound-comments.jpg", "image/jpeg"], ["tiny-idat.png", "image/png"], ["empty-first-idat.png", "image/png"]]) {
      const t0 = performance.now();
      const r = await chatStream(e.target, e.key, askAbout([dataUrl(pictures[name], mime)]));
      assert.equal(r.status, 200, `${name}: ${r.raw.slice(0, 300)}`);
      assert.ok(collect(r.chunks).content.length > 0, name);
      assert.ok(performance.now() - t0 < 10_000, `${name} took ${Math.round(performance.now() - t0)} ms`);
    }
  });

  test("text in the other slot is answered while pictures decode, and Stop ends their decoding in the engine", async () => {
    // Four 49-megapixel pictures whose scans ask near the most a picture
    // may: within every bound, slow to decode on one thread, and each its own.
    const four = (from) => [0, 1, 2, 3].map((i) => heavyJpeg(from + i));
    const seen = e.out.stderr.length;
    const pictureBody = askAbout(four(100), "Which of these?");
    const decoding = chatStream(e.target, e.key, pictureBody);
    // The first decode under way, then a text question on the other slot.
    await untilLogged(e, seen, /vision: picture 1 decoded in/);
    const t0 = performance.now();
    const text = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "hello" }] });
    const textMs = performance.now() - t0;
    assert.equal(text.status, 200);
    assert.ok(collect(text.chunks).content.length > 0);
    const picturesDone = await decoding;
    assert.equal(picturesDone.status, 200, picturesDone.raw.slice(0, 300));
    const decodes = e.out.stderr.slice(seen).match(/vision: picture \d decoded in (\d+) ms/g) ?? [];
    const decodeMs = decodes.map((l) => Number(/in (\d+) ms/.exec(l)[1])).reduce((a, b) => a + b, 0);
    assert.equal(decodes.length, 4);
    assert.ok(textMs < decodeMs, `the text waited ${Math.round(textMs)} ms beside ${decodeMs} ms of decoding`);

    // Stopped while its first picture decodes: the engine ends the decoding
    // at once and spends no more CPU on it.
    const before = e.out.stderr.length;
    await stoppedAfter(e, askAbout(four(90), "And now?"), 40);
    await untilLogged(e, before, /vision: picture \d's decode ended after \d+ ms: the request was stopped/, { limitMs: 5000 });
    const stoppedLog = e.out.stderr.slice(before);
    assert.doesNotMatch(stoppedLog, /vision: picture 4 decoded/);
    const cpu0 = cpuMs(e);
    await new Promise((r) => setTimeout(r, 1000));
    const spent = cpuMs(e) - cpu0;
    assert.ok(spent < 300, `the engine spent ${spent} ms of CPU in the second after the stop`);
    const next = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "still there?" }] });
    assert.equal(next.status, 200);
  });

  test("Stop ends a decode inside the one scan it is in, while another chat's question is answered", async () => {
    // One scan over a 49-megapixel grey picture whose decoder reads a 16-bit
    // code and 15 bits of value for every coefficient from bits it makes up
    // past the scan's one byte: about a second of CPU, within every bound,
    // and no read of the picture's bytes in it. The same behind restart
    // markers a block apart where the restart interval is 65,535 blocks:
    // the decoder makes up bits from each marker to the next restart point.
    const scan = oneByteScans({ width: 7000, height: 7000, scans: 1, code: { bits: 16, size: 15 } });
    const restarts = Buffer.concat([scan.subarray(0, 2), Buffer.from([0xff, 0xdd, 0, 4, 0xff, 0xff]), scan.subarray(2, scan.length - 2),
      Buffer.from(Array.from({ length: 12 }, (_, i) => [0xff, 0xd0 + (i % 8), 0x00]).flat()), Buffer.from([0xff, 0xd9])]);
    for (const [name, bytes] of [["one scan", scan], ["restart markers", restarts]]) {
      const picture = dataUrl(Buffer.concat([bytes, Buffer.from([name.length])]), "image/jpeg");
      const seen = e.out.stderr.length;
      const req = sentStream(e, askAbout([picture], `${name}?`));
      const closed = new Promise((resolve) => req.on("close", resolve));
      await untilLogged(e, seen, /vision: requests with pictures: 1/);
      // Into the scan (the header is read in microseconds), then another chat's question beside it.
      await new Promise((r) => setTimeout(r, 150));
      const text = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "beside?" }] });
      assert.equal(text.status, 200);
      assert.doesNotMatch(e.out.stderr.slice(seen), /vision: picture 1 decoded in/, `${name}: the scan ended before the stop: the test shows nothing`);
      req.destroy();
      await closed;
      // What the engine spends from the stop on: the rest of the scan (most of
      // a second) without a check inside it, a few milliseconds with one.
      const cpu0 = cpuMs(e);
      await untilLogged(e, seen, /vision: picture 1's decode ended after \d+ ms: the request was stopped/, { limitMs: 5000 });
      await new Promise((r) => setTimeout(r, 1000));
      const spent = cpuMs(e) - cpu0;
      // A Stop ends the work within the half second a person is promised.
      assert.ok(spent < 500, `${name}: the engine spent ${spent} ms of CPU after the stop`);
    }
    const next = await chatStream(e.target, e.key, askAbout([dataUrl(png(64, 48, [20, 160, 90]), "image/png")], "Still reading?"));
    assert.equal(next.status, 200, next.raw.slice(0, 300));
  });

  test("Stop ends a PNG's decode inside its inflating", async () => {
    // 100 MB of rows in 8 MB of copies of three bytes at two bits each:
    // after the walk inflates it (a quarter of a second), the decoder's own
    // inflate reads all of it in one call, half a second of CPU, and its
    // rows' conversion follows.
    const copies = dataUrl(rowsPng(5000, 5000, { colour: 6, data: shortCopies(5000 * (1 + 5000 * 4)) }), "image/png");
    const seen = e.out.stderr.length;
    const req = sentStream(e, askAbout([copies], "Copies?"));
    const closed = new Promise((resolve) => req.on("close", resolve));
    await untilLogged(e, seen, /vision: requests with pictures: 1/);
    await new Promise((r) => setTimeout(r, 450));
    assert.doesNotMatch(e.out.stderr.slice(seen), /vision: picture 1 decoded in/, "the decode ended before the stop: the test shows nothing");
    req.destroy();
    await closed;
    const cpu0 = cpuMs(e);
    await untilLogged(e, seen, /vision: picture 1's decode ended after \d+ ms: the request was stopped/, { limitMs: 5000 });
    await new Promise((r) => setTimeout(r, 1000));
    const spent = cpuMs(e) - cpu0;
    // A Stop ends the work within the half second a person is promised.
    assert.ok(spent < 500, `the engine spent ${spent} ms of CPU after the stop`);
  });

  test("a small picture question in the other slot is answered while another chat's picture decodes", async () => {
    const small = dataUrl(png(64, 48, [20, 160, 90]), "image/png");
    const smallAsk = (n) => askAbout([small], `Small ${n}?`);
    // The same small question alone, in this run, is the baseline.
    const t0 = performance.now();
    const alone = await chatStream(e.target, e.key, smallAsk(0));
    const aloneMs = performance.now() - t0;
    assert.equal(alone.status, 200, alone.raw.slice(0, 300));

    // Four 49-megapixel pictures whose scans ask near the most a picture
    // may: within every bound, seconds to decode on their one thread.
    const seen = e.out.stderr.length;
    const heavy = [0, 1, 2, 3].map((i) => heavyJpeg(10 + i));
    const slow = chatStream(e.target, e.key, askAbout(heavy, "Slow?"));
    await untilLogged(e, seen, /vision: requests with pictures: 1/);
    await new Promise((r) => setTimeout(r, 200));
    const t1 = performance.now();
    const beside = await chatStream(e.target, e.key, smallAsk(1));
    const besideMs = performance.now() - t1;
    assert.equal(beside.status, 200, beside.raw.slice(0, 300));
    // The slow pictures were still decoding when the small question was answered.
    const duringSlow = e.out.stderr.slice(seen);
    assert.doesNotMatch(duringSlow, /vision: picture 4 decoded in/, duringSlow);
    const slowDone = await slow;
    assert.equal(slowDone.status, 200, slowDone.raw.slice(0, 300));
    const decodes = (e.out.stderr.slice(seen).match(/vision: picture \d decoded in (\d+) ms/g) ?? []).map((l) => Number(/in (\d+)/.exec(l)[1]));
    // The small picture's own decode is one of them.
    assert.equal(decodes.length, 5, e.out.stderr.slice(seen));
    const slowMs = decodes.reduce((a, b) => a + b, 0);
    const figures = `the small question took ${Math.round(besideMs)} ms beside the slow decodes (${slowMs} ms), ${Math.round(aloneMs)} ms alone`;
    process.stderr.write(`# ${figures}\n`);
    assert.ok(slowMs >= 700, `the slow pictures decoded in ${slowMs} ms, too fast to show a wait: ${figures}`);
    assert.ok(besideMs < slowMs / 3 && besideMs < 2 * aloneMs + 1000, figures);
    assert.doesNotMatch(e.out.stderr, /took the engine past its bound/);
    assert.equal(e.child.exitCode, null);
  });

  test("a later question that sends an earlier picture again reads its kept pixels, not the file", async () => {
    const picture = heavyJpeg(20);
    const seen = e.out.stderr.length;
    const first = await chatStream(e.target, e.key, askAbout([picture], "What is it?"));
    assert.equal(first.status, 200);
    const later = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [
      ...askAbout([picture], "What is it?").messages, { role: "assistant", content: "Grey." }, { role: "user", content: "And its colour?" },
    ] });
    assert.equal(later.status, 200);
    const log = e.out.stderr.slice(seen);
    assert.equal((log.match(/vision: picture 1 decoded in/g) ?? []).length, 1, log);
    assert.match(log, /vision: picture 1 read from its kept pixels/);
  });
});

describe("colour progressive pictures of requests decoded side by side", () => {
  const tmp = tempDir();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir);
    e = await readyEngine({ model, parallel: 3, extra: ["--mmproj", mmproj, ...BESIDE_DEADLINE] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });

  // The engine's resident memory in kB, and its peak since the last reset.
  const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${e.child.pid}/status`, "latin1"))[1]);
  const resetPeak = () => writeFileSync(`/proc/${e.child.pid}/clear_refs`, "5");

  test("each kind's claim on the memory bound holds what the engine took to read it", async () => {
    // Kinds whose decoder holds more than one more copy of their pixels.
    const cases = [
      ["progressive colour JPEG", progressiveJpeg({ width: 4000, height: 3000, scans: 4, components: 3 }), "image/jpeg"],
      ["16-bit PNG with alpha", rowsPng(4000, 3000, { depth: 16, colour: 6 }), "image/png"],
      ["interlaced 16-bit PNG with alpha", rowsPng(4000, 3000, { depth: 16, colour: 6, interlaced: true }), "image/png"],
      ["interlaced PNG", rowsPng(4000, 3000, { interlaced: true }), "image/png"],
      // Its data handed to the decoder anew as stored blocks, as large as its rows.
      ["PNG of short copies", rowsPng(4000, 3000, { colour: 6, data: shortCopies(3000 * (1 + 4000 * 4)) }), "image/png"],
    ];
    for (const [name, bytes, mime] of cases) {
      resetPeak();
      const before = kb("VmRSS");
      const seen = e.out.stderr.length;
      const r = await chatStream(e.target, e.key, askAbout([dataUrl(bytes, mime)], `What is the ${name}?`));
      const grewBytes = (kb("VmHWM") - before) * 1024;
      const log = e.out.stderr.slice(seen);
      assert.equal(r.status, 200, `${name}: ${r.raw.slice(0, 300)}`);
      const claim = Number(/vision: the request's pictures claim (\d+) bytes/.exec(log)?.[1]);
      assert.ok(grewBytes <= claim, `${name}: the engine grew by ${Math.round(grewBytes / 1e6)} MB on a claim of ${Math.round(claim / 1e6)} MB`);
    }
  });

  test("are admitted by what their decoder holds, not their pixels alone, so the engine stays within its bound", async () => {
    // 42 megapixels each: 126 MB of pixels, 504 MB while the decoder keeps
    // its three planes and their coefficients. The pixels of three fit the
    // bound together; three decoders at once do not.
    const asks = [0, 1, 2].map((i) => askAbout([dataUrl(progressiveJpeg({ width: 7000, height: 6000, scans: 4 + i, components: 3 }), "image/jpeg")], `Colour ${i}?`));
    // The engine's peak resident memory is counted from here.
    resetPeak();
    const before = kb("VmRSS");
    const seen = e.out.stderr.length;
    const t0 = performance.now();
    const answers = await Promise.all(asks.map((body) => chatStream(e.target, e.key, body).catch((err) => ({ status: 0, raw: String(err) }))));
    // Null once the engine has ended.
    let peakMb = null;
    try { peakMb = (kb("VmHWM") - before) / 1000; } catch { /* said below */ }
    const log = e.out.stderr.slice(seen);
    assert.doesNotMatch(log, /took the engine past its bound/);
    assert.ok(peakMb !== null && e.child.exitCode === null, `the engine ended:\n${log}`);
    // Each fits alone, so the one the bound holds back waits and is answered.
    for (const [i, r] of answers.entries()) {
      assert.equal(r.status, 200, `request ${i}: ${r.raw.slice(0, 300)}\n${log}`);
      assert.ok(collect(r.chunks).content.length > 0, `request ${i}`);
    }
    assert.ok(peakMb * 1e6 <= REQUEST_MEMORY_BYTES, `the engine grew by ${Math.round(peakMb)} MB`);
    process.stderr.write(`# three colour pictures answered in ${Math.round(performance.now() - t0)} ms, the engine ${Math.round(peakMb)} MB above its start\n`);
  });
});

// An engine of one slot whose requests' pictures may take `deadlineMs`,
// started before the tests of the block that asks for it and stopped after
// them; the engine itself from the returned function.
function deadlineEngine(deadlineMs) {
  const tmp = tempDir();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir);
    e = await readyEngine({ model, parallel: 1, extra: ["--mmproj", mmproj, "--picture-timeout-ms", String(deadlineMs)] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });
  return () => e;
}

// The deadline's near side: pictures that finish within it are answered.
// The values are far apart on any machine: an ordinary 12-megapixel colour
// photo decodes in a fifth of a second of CPU (a loaded machine stretches it,
// but not sevenfold past 1.5 s), while four 49-megapixel pictures that ask
// near the most a picture may take over four seconds of CPU on this machine,
// in turn on one thread, so no load can bring them within it.
describe("a request whose pictures finish within the deadline", () => {
  const engine = deadlineEngine(1500);

  test("is answered, and one far past it is said as late", async () => {
    const e = engine();
    const photo = dataUrl(progressiveJpeg({ width: 4000, height: 3000, scans: 10, components: 3 }), "image/jpeg");
    const seen = e.out.stderr.length;
    const r = await chatStream(e.target, e.key, askAbout([photo], "What is in the photo?"));
    assert.equal(r.status, 200, r.raw.slice(0, 300));
    assert.ok(collect(r.chunks).content.length > 0);
    assert.match(e.out.stderr.slice(seen), /vision: picture 1 decoded in \d+ ms/);
    const late = await http(e.target, "POST", "/v1/chat/completions", {
      key: e.key, body: { stream: true, ...askAbout([0, 1, 2, 3].map((i) => heavyJpeg(50 + i))) },
    });
    assert.equal(late.status, 408, late.text.slice(0, 300));
    assert.equal(late.json.error.message, "the request's pictures were not read within the 1500 ms a request's pictures may take");
  });
});

// The engine's deadline for a request's pictures, set small: pictures that
// are only slow make the request late, said as that, and no picture of it
// is named as refused; a small picture within the deadline is answered.
describe("a request whose pictures pass the deadline", () => {
  const engine = deadlineEngine(500);

  test("is said as late, naming no picture, and the next is answered", async () => {
    const e = engine();
    // A PNG's rows are inflated after its last read: a 36-megapixel 16-bit
    // interlaced one takes over a second to decode on any machine.
    const deepPng = dataUrl(rowsPng(6000, 6000, { depth: 16, colour: 6, interlaced: true }), "image/png");
    for (const urls of [[heavyJpeg(30)], [0, 1, 2, 3].map((i) => heavyJpeg(31 + i)), [deepPng]]) {
      const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...askAbout(urls) } });
      assert.equal(r.status, 408, r.text.slice(0, 300));
      assert.equal(r.json.error.type, "pictures_timeout_error");
      assert.equal(r.json.error.message, "the request's pictures were not read within the 500 ms a request's pictures may take");
      assert.equal(r.json.error.picture, undefined);
      const small = await chatStream(e.target, e.key, askAbout([dataUrl(png(64, 48, [20, 160, 90]), "image/png")]));
      assert.equal(small.status, 200, small.raw.slice(0, 300));
    }
    assert.match(e.out.stderr, /vision: picture 1's decode ended after \d+ ms: past its deadline/);
  });
});
