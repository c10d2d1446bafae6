// Pictures: the tiny picture-reading model with its projector evaluates image
// parts into the slot between their text; bad pictures and projectors that do
// not load are refused clearly while the engine keeps answering.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { crc32 } from "node:zlib";
import { after, before, describe, test } from "node:test";
import { makeTinyProjector } from "../../tools/tiny-model/make-tiny-model.mjs";
import { twinPictures } from "../../tools/tiny-model/twin-pictures.mjs";
import { JPEG_STEPS_BEFORE_FRAME, PICTURE_COPY_BYTES, PIXEL_BUDGET, REQUEST_DECODED_BYTES, REQUEST_MEMORY_BYTES, REQUEST_PICTURES, decodingBytes, pictureSize, tryProjector } from "../src/vision.js";
import { GREEDY, chatStream, collect, http, png, readyEngine, tempDir, untilLogged, writeVisionModel } from "./helpers.js";

// A JPEG's start and its frame header, no more: what the header check reads.
// With `tables`, a quantisation and a Huffman table come first, as some
// encoders write them; the Huffman table's counts would read as 1281 x 1.
function jpegHead(width, height, { tables = false } = {}) {
  const app0 = Buffer.from([0xff, 0xe0, 0x00, 0x04, 0x00, 0x00]);
  const dqt = Buffer.concat([Buffer.from([0xff, 0xdb, 0x00, 0x43, 0x00]), Buffer.alloc(64, 1)]);
  const counts = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0];
  const dht = Buffer.from([0xff, 0xc4, 0x00, 0x1f, 0x00, ...counts, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
  const sof = Buffer.from([0xff, 0xc0, 0x00, 0x0b, 0x08, height >> 8, height & 0xff, width >> 8, width & 0xff, 0x01, 0x01, 0x11, 0x00]);
  return Buffer.concat([Buffer.from([0xff, 0xd8]), app0, ...(tables ? [dqt, dht] : []), sof]);
}
// A JPEG whose frame holds only `fields`, its length saying so, before its tables.
function shortFrame(fields) {
  const dqt = Buffer.concat([Buffer.from([0xff, 0xdb, 0x00, 0x43, 0x00]), Buffer.alloc(64, 1)]);
  return Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xc0, 0x00, 2 + fields.length, ...fields]), dqt, Buffer.from([0xff, 0xd9])]);
}
// A PNG of 40 x 30 whose header chunk holds no bytes.
function emptyHeaderPng() {
  const whole = png(40, 30, [0, 0, 0]);
  const head = Buffer.from("\0\0\0\0IHDR\0\0\0\0", "latin1");
  head.writeUInt32BE(crc32(Buffer.from("IHDR")), 8);
  return Buffer.concat([whole.subarray(0, 8), head, whole.subarray(33)]);
}
const dataUrl = (bytes, mime = "image/png") => `data:${mime};base64,${bytes.toString("base64")}`;
const ask = (url, text = "What is in this picture?") => ({
  ...GREEDY, max_tokens: 8,
  messages: [{ role: "user", content: [{ type: "image_url", image_url: { url } }, { type: "text", text }] }],
});
const RED = dataUrl(png(40, 30, [255, 0, 0]));
const BLUE = dataUrl(png(40, 30, [0, 0, 255]));
const GREEN = dataUrl(png(40, 30, [0, 255, 0]));
const evaluated = (stderr) => stderr.split("\n").filter((l) => l.startsWith("vision: picture chunk evaluated: 16 tokens")).length;
// The engine logs a picture's evaluation before its reply streams, but a
// loaded test process may read the reply's end before that line: a count of
// the log is taken once it reaches what is awaited.
const countBy = async (engine, count, n) => count(await untilLogged(engine, 0, (log) => count(log) >= n, { limitMs: 10000 }));
const chunkLines = (log) => log.split("\n").filter((l) => l.startsWith("vision: picture chunk evaluated: "));

// A 24-bit BMP with the 12-byte OS/2 header, whose size fields are 16-bit.
function os2Bmp(width, height, rows = true) {
  const stride = Math.ceil((width * 3) / 4) * 4;
  const head = Buffer.alloc(26);
  head.write("BM", 0, "latin1");
  head.writeUInt32LE(26 + (rows ? stride * height : 0), 2);
  head.writeUInt32LE(26, 10);
  head.writeUInt32LE(12, 14);
  head.writeUInt16LE(width, 18);
  head.writeUInt16LE(height, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt16LE(24, 24);
  return rows ? Buffer.concat([head, Buffer.alloc(stride * height, 0x80)]) : head;
}

describe("picture headers", () => {
  test("the size comes from each format's header, and other bytes are no picture", () => {
    const bmp = Buffer.alloc(26);
    bmp.write("BM", 0, "latin1");
    bmp.writeInt32LE(640, 18);
    bmp.writeInt32LE(-480, 22);
    const gif = Buffer.from("GIF89a\x20\x03\x58\x02", "latin1");
    const cases = [
      [png(40, 30, [1, 2, 3]), { format: "PNG", width: 40, height: 30 }],
      [jpegHead(1024, 768), { format: "JPEG", width: 1024, height: 768 }],
      [jpegHead(1024, 768, { tables: true }), { format: "JPEG", width: 1024, height: 768 }],
      [bmp, { format: "BMP", width: 640, height: 480 }],
      [gif, { format: "GIF", width: 800, height: 600 }],
      [os2Bmp(800, 600, false), { format: "BMP", width: 800, height: 600 }],
      [os2Bmp(65535, 7, false), { format: "BMP", width: 65535, height: 7 }],
      [Buffer.from("hello, not a picture"), null],
      [Buffer.from([0xff, 0xd8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00]), null],
    ];
    for (const [bytes, want] of cases) assert.deepEqual(pictureSize(bytes), want);
  });

  test("a JPEG frame whose component list is cut short or empty is counted as four full progressive planes", () => {
    // jpegHead ends with its frame: marker, length, depth, size, then the
    // component count and one component; the last component's sampling
    // byte is cut with its table byte.
    const frame = (marker, count, components = [1, 0x11, 0], cut = 0) => {
      const b = jpegHead(1024, 768);
      const c = Buffer.concat([b.subarray(0, b.length - 4), Buffer.from([count, ...components])]);
      c[c.indexOf(Buffer.from([0xff, 0xc0])) + 1] = marker;
      c.writeUInt16BE(8 + components.length, c.indexOf(Buffer.from([0xff, marker])) + 2);
      return c.subarray(0, c.length - cut);
    };
    const four = decodingBytes(frame(0xc2, 4, [1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0]));
    const grey = decodingBytes(frame(0xc0, 1));
    assert.ok(decodingBytes(frame(0xc2, 1)) > grey, "a progressive frame holds its coefficients too");
    assert.ok(four > decodingBytes(frame(0xc2, 3, [1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0])), "subsampled planes are smaller");
    assert.equal(decodingBytes(frame(0xc2, 3, [1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0], 2)), four);
    assert.equal(decodingBytes(frame(0xc2, 0, [])), four);
    assert.ok(decodingBytes(frame(0xc0, 0, [])) > 4 * 1024 * 768 + 3 * 1024 * 768, "four baseline planes");
  });

  test("a JPEG's walk to its frame takes as many steps as its bound and refuses one more, whatever it steps over", () => {
    // jpegHead's frame is its second step, after its APP0; each filler is one step more.
    const fillers = { "empty comment segments": [0xff, 0xfe, 0x00, 0x02], "fill bytes": [0xff], "bare restart markers": [0xff, 0xd0] };
    for (const [kind, filler] of Object.entries(fillers)) {
      const head = jpegHead(1024, 768);
      const padded = (n) => Buffer.concat([head.subarray(0, 2), Buffer.from(Array(n).fill(filler).flat()), head.subarray(2)]);
      assert.deepEqual(pictureSize(padded(JPEG_STEPS_BEFORE_FRAME - 2)), { format: "JPEG", width: 1024, height: 768 }, kind);
      assert.deepEqual(pictureSize(padded(JPEG_STEPS_BEFORE_FRAME - 1)), { format: "JPEG", crowded: true }, kind);
    }
  });
});

// A projector with a grid cuts a large picture into slices of its image
// size and spends each slice's positions, as the grid projectors of real
// models do: what /health says a picture takes must hold for those too.
describe("pictures with a projector that slices them over its grid", () => {
  const tmp = tempDir();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir);
    writeFileSync(mmproj, makeTinyProjector({ alter: { add: [
      ["clip.vision.image_grid_pinpoints", "arr", [32, 32, 64, 64, 128, 128, 256, 256], "i32"],
      ["clip.vision.mm_patch_merge_type", "str", "spatial_unpad"],
    ] } }));
    e = await readyEngine({ model, extra: ["--mmproj", mmproj] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });

  test("/health gives the most positions a picture takes, a large and a wide one included", async () => {
    const cost = (await http(e.target, "GET", "/health", { key: e.key })).json?.projector?.picture_tokens;
    assert.ok(Number.isInteger(cost) && cost > 0);
    const chunks = () => chunkLines(e.out.stderr);
    for (const [width, height] of [[16, 16], [300, 7], [2000, 2000]]) {
      const seen = chunks().length;
      const r = await chatStream(e.target, e.key, ask(dataUrl(png(width, height, [width % 251, 7, 9]))));
      assert.equal(r.status, 200);
      await countBy(e, (log) => chunkLines(log).length, seen + 1);
      const spent = chunks().slice(seen).reduce((n, l) => n + Number(/evaluated: (\d+) tokens/.exec(l)[1]), 0);
      assert.ok(spent > 0 && spent <= cost, `${width} x ${height} took ${spent} positions, /health says ${cost}`);
    }
  });

  test("/picture-positions counts each size as a picture of that size spends, and refuses what is no size", async () => {
    const cost = (await http(e.target, "GET", "/health", { key: e.key })).json.projector.picture_tokens;
    const chunks = () => chunkLines(e.out.stderr);
    const sizes = [[20, 20], [300, 7], [2000, 2000], [20, 20]];
    const counted = await http(e.target, "POST", "/picture-positions", { key: e.key, body: { sizes } });
    assert.equal(counted.status, 200, counted.text);
    const { positions } = counted.json;
    assert.equal(positions.length, sizes.length);
    assert.equal(positions[0], positions[3], "the same size counts the same");
    assert.ok(positions[0] < cost, `a small picture is counted below the costliest: ${positions} of ${cost}`);
    for (const [i, [width, height]] of sizes.entries()) {
      const seen = chunks().length;
      const r = await chatStream(e.target, e.key, ask(dataUrl(png(width, height, [(width + i) % 251, 7, 11]))));
      assert.equal(r.status, 200);
      await countBy(e, (log) => chunkLines(log).length, seen + 1);
      const spent = chunks().slice(seen).reduce((n, l) => n + Number(/evaluated: (\d+) tokens/.exec(l)[1]), 0);
      assert.equal(spent, positions[i], `${width} x ${height}`);
    }
    const refused = [
      { sizes: "20x20" }, { sizes: [[20]] }, { sizes: [[0, 20]] }, { sizes: [[20.5, 20]] }, { sizes: [[-3, 20]] },
      { sizes: [[10_000, 10_000]] }, { sizes: Array.from({ length: 65 }, () => [20, 20]) }, {},
    ];
    for (const body of refused) {
      const r = await http(e.target, "POST", "/picture-positions", { key: e.key, body });
      assert.equal(r.status, 400, JSON.stringify(body).slice(0, 60));
      assert.equal(r.json.error.type, "invalid_request_error");
    }
    assert.deepEqual((await http(e.target, "POST", "/picture-positions", { key: e.key, body: { sizes: [] } })).json, { positions: [] });
  });
});

describe("pictures with a projector", () => {
  const tmp = tempDir();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir);
    e = await readyEngine({ model, parallel: 2, extra: ["--mmproj", mmproj] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });

  test("a picture is evaluated between its text and the reply streams; the same picture is kept in the cache", async () => {
    assert.match(e.out.stderr, /main: projector loaded: vision-1\.mmproj\.gguf/);
    const first = await chatStream(e.target, e.key, ask(RED));
    assert.equal(first.status, 200);
    const a = collect(first.chunks);
    assert.ok(first.done);
    assert.ok(a.content.length > 0);
    assert.ok(a.timings.prompt_n > 16, `prompt_n ${a.timings.prompt_n}`);
    assert.equal(await countBy(e, evaluated, 1), 1);
    // The library's own lines of the encode and the decode are in the log.
    assert.match(e.out.stderr, /image slice encoded in \d+ ms/);
    assert.match(e.out.stderr, /image decoded \(batch 1\/1\) in \d+ ms/);

    const again = collect((await chatStream(e.target, e.key, ask(RED))).chunks);
    assert.equal(again.timings.prompt_n, 1);
    assert.equal(again.content, a.content);
    assert.equal(evaluated(e.out.stderr), 1);

    // Another picture behind the same text is evaluated afresh.
    const blue = collect((await chatStream(e.target, e.key, ask(BLUE))).chunks);
    assert.ok(blue.timings.prompt_n > 16, `prompt_n ${blue.timings.prompt_n}`);
    assert.equal(await countBy(e, evaluated, 2), 2);
  });

  test("/health gives the positions a picture takes, which a picture of another size spends too", async () => {
    const health = await http(e.target, "GET", "/health", { key: e.key });
    const cost = health.json?.projector?.picture_tokens;
    assert.ok(Number.isInteger(cost) && cost > 0, health.text);
    for (const [width, height] of [[40, 30], [300, 7]]) {
      const seen = chunkLines(e.out.stderr).length;
      const r = await chatStream(e.target, e.key, ask(dataUrl(png(width, height, [width % 251, 7, 9]))));
      assert.equal(r.status, 200);
      await countBy(e, (log) => chunkLines(log).length, seen + 1);
      const lines = chunkLines(e.out.stderr);
      assert.match(lines.at(-1), new RegExp(`^vision: picture chunk evaluated: ${cost} tokens`), `${width} x ${height}`);
    }
  });

  // The broken BMPs the words reader and the attachment refuse as a BMP
  // this computer cannot read: the engine names them the same way.
  test("a BMP the decoder refuses is named by its kind, whatever its fault", async () => {
    const folder = new URL("../../tests/fixtures/pictures/broken-bmp/", import.meta.url);
    const names = readdirSync(folder).sort();
    assert.deepEqual(names, ["header-0.bmp", "header-41.bmp", "header-64.bmp", "header-ffffffff.bmp", "rle8.bmp", "size-ffffffff.bmp"]);
    for (const name of names) {
      const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...ask(dataUrl(readFileSync(new URL(name, folder)), "image/bmp")) } });
      assert.equal(r.status, 400, name);
      assert.equal(r.json.error.message, "picture 1 is a picture in the BMP format, which this computer cannot read; save it as PNG or JPEG", name);
      assert.equal(r.json.error.picture, 1, name);
    }
    const fine = await chatStream(e.target, e.key, ask(dataUrl(os2Bmp(40, 30), "image/bmp")));
    assert.equal(fine.status, 200);
  });

  test("a bad picture is refused before it is decoded, and the engine goes on answering", async () => {
    const cases = [
      [dataUrl(Buffer.from("hello, not a picture")), /^picture 1 is not a PNG, JPEG, GIF or BMP picture$/],
      [dataUrl(png(10_000, 10_000, [0, 0, 0], { idat: Buffer.alloc(0) })), new RegExp(`^picture 1 claims 10000 x 10000 pixels, more than the ${PIXEL_BUDGET} this engine reads$`)],
      [dataUrl(jpegHead(8000, 8000), "image/jpeg"), /^picture 1 claims 8000 x 8000 pixels/],
      [dataUrl(jpegHead(8000, 8000, { tables: true }), "image/jpeg"), /^picture 1 claims 8000 x 8000 pixels/],
      [dataUrl(png(40, 30, [0, 0, 0], { idat: Buffer.from("not deflate data") })), /^picture 1 could not be decoded$/],
      // Header records too short for their fields: what lies past them is no claim of the picture's.
      [dataUrl(emptyHeaderPng()), /^picture 1 could not be decoded$/],
      [dataUrl(shortFrame([]), "image/jpeg"), /^picture 1 could not be decoded$/],
      [dataUrl(shortFrame([8, 0x1f, 0x40]), "image/jpeg"), /^picture 1 could not be decoded$/],
      ["https://example.com/cat.png", /^picture 1 is not a data URL/],
      ["data:image/png;base64,@@@@", /^picture 1 is not valid base64$/],
      ["data:image/png,rawbytes", /^picture 1 is not base64 data$/],
    ];
    for (const [url, message] of cases) {
      const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...ask(url) } });
      assert.equal(r.status, 400, url.slice(0, 40));
      assert.match(r.json.error.message, message);
      assert.equal(r.json.error.picture, 1);
    }
    // The refused picture's place is its own, counted across the messages.
    const second = await http(e.target, "POST", "/v1/chat/completions", {
      key: e.key,
      body: { stream: true, ...GREEDY, max_tokens: 4, messages: [
        ask(RED).messages[0], { role: "assistant", content: "Red." }, ask(dataUrl(Buffer.from("RIFF\0\0\0\0WEBPVP8 ")), "and this?").messages[0],
      ] },
    });
    assert.equal(second.status, 400);
    assert.equal(second.json.error.picture, 2);
    const text = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "hello" }] });
    assert.equal(text.status, 200);
    assert.ok(collect(text.chunks).content.length > 0);
    const picture = await chatStream(e.target, e.key, ask(RED, "and now?"));
    assert.equal(picture.status, 200);
    // A BMP with the OS/2 header is read by its own size, not refused for one its pixels spell.
    const os2 = await chatStream(e.target, e.key, ask(dataUrl(os2Bmp(40, 30), "image/bmp"), "and this one?"));
    assert.equal(os2.status, 200, String(os2.raw ?? "").slice(0, 200));
  });

  test("base64 is checked in time that follows its length, whatever white space it holds, while another chat is answered", async () => {
    const [head, data] = RED.split(",");
    // Long runs of white space before a byte that is none, where a pattern
    // that backtracks takes the square of the run (about 45 s for this one).
    const runs = [" ".repeat(200_000) + "!", "\n".repeat(100_000) + "=" + "\t".repeat(100_000) + "!", "==" + " ".repeat(200_000) + "=x"];
    for (const run of runs) {
      const t0 = performance.now();
      // Without its padding, whose "=" would end the letters before the run.
      const bad = http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...ask(`${head},${data.replace(/=+$/, "")}${run}`) } });
      const text = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "beside?" }] });
      const r = await bad;
      const ms = performance.now() - t0;
      assert.equal(r.status, 400, JSON.stringify(run.slice(0, 8)));
      assert.match(r.json.error.message, /^picture 1 is not valid base64$/);
      assert.equal(text.status, 200);
      assert.ok(ms < 5000, `refused after ${Math.round(ms)} ms`);
    }
    // Line breaks inside, padding and any white space after it are base64 still.
    const wrapped = data.replace(/(.{76})/g, "$1\r\n");
    for (const tail of ["", " \t\n", "\r\n\f"]) {
      const r = await chatStream(e.target, e.key, ask(`${head},${wrapped}${tail}`, "wrapped?"));
      assert.equal(r.status, 200, `${JSON.stringify(tail)}: ${String(r.raw ?? "").slice(0, 200)}`);
    }
  });

  test("a request past its count of pictures or its decoded bytes is refused before any is decoded, naming the bound", async () => {
    const many = (urls) => ({ ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: [...urls.map((url) => ({ type: "image_url", image_url: { url } })), { type: "text", text: "Which?" }] }] });
    // Each claims 49 megapixels (147 MB decoded) and holds no pixel data: a decode would fail, not refuse.
    const large = dataUrl(png(7000, 7000, [0, 0, 0], { idat: Buffer.alloc(0) }));
    // The same pictures one to a question, each answered: the earlier questions' pictures count too.
    const spread = (urls) => ({ ...GREEDY, max_tokens: 4, messages: [
      ...urls.flatMap((url, i) => [{ role: "user", content: [{ type: "image_url", image_url: { url } }, { type: "text", text: `And ${i}?` }] }, { role: "assistant", content: "Seen." }]),
      { role: "user", content: "Which?" },
    ] });
    const tooMany = `the request carries more than ${REQUEST_PICTURES} pictures, the most this engine reads in one request`;
    const tooLarge = `picture 5 brings the request's pictures to 735 MB once decoded, more than the ${REQUEST_DECODED_BYTES / 1e6} MB this engine decodes for one request`;
    const cases = [
      [many(Array(40).fill(RED)), tooMany],
      [spread(Array(REQUEST_PICTURES + 1).fill(RED)), tooMany],
      [many(Array(5).fill(large)), tooLarge],
      [spread(Array(5).fill(large)), tooLarge],
    ];
    for (const [body, message] of cases) {
      const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...body } });
      assert.equal(r.status, 400);
      assert.equal(r.json.error.message, message);
      assert.equal(r.json.error.picture, undefined);
    }
    // Four of that size are within the bound: they reach the decoder.
    const four = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...many(Array(4).fill(large)) } });
    assert.equal(four.status, 400);
    assert.equal(four.json.error.message, "picture 1 could not be decoded");
    const fits = await chatStream(e.target, e.key, many(Array(REQUEST_PICTURES).fill(dataUrl(png(40, 30, [5, 5, 5])))));
    assert.equal(fits.status, 200);
  });

  test("an input_image part, and an image_url given as a bare string, are pictures too", async () => {
    const before = evaluated(e.out.stderr);
    for (const part of [{ type: "input_image", image_url: GREEN }, { type: "image_url", image_url: dataUrl(png(40, 30, [9, 9, 9])) }]) {
      const r = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: [part, { type: "text", text: "and this?" }] }] });
      assert.equal(r.status, 200);
    }
    assert.equal(await countBy(e, evaluated, before + 2), before + 2);
  });

  test("the library's marker in a person's text stays text", async () => {
    const r = await chatStream(e.target, e.key, ask(BLUE, "what is <__media__> here?"));
    assert.equal(r.status, 200);
    assert.ok(collect(r.chunks).content.length > 0);
  });

  test("/apply-template shows a picture as the library's marker", async () => {
    const r = await http(e.target, "POST", "/apply-template", { key: e.key, body: { messages: ask(RED, "Look").messages } });
    assert.equal(r.status, 200);
    assert.match(r.json.prompt, /<\|im_start\|>user\n<__media__>Look<\|im_end\|>/);
  });

  test("a picture on one slot and text on the other are served at once", async () => {
    const [picture, text] = await Promise.all([
      chatStream(e.target, e.key, { ...ask(RED, "Describe it in a word."), max_tokens: 16 }),
      chatStream(e.target, e.key, { ...GREEDY, max_tokens: 16, messages: [{ role: "user", content: "Say something else entirely." }] }),
    ]);
    for (const r of [picture, text]) {
      assert.equal(r.status, 200);
      assert.equal(collect(r.chunks).usage.completion_tokens, 16);
    }
  });
});

describe("a picture's slot saved and restored", () => {
  const tmp = tempDir();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir, 3);
    const slotDir = path.join(tmp.dir, "slots");
    mkdirSync(slotDir);
    e = await readyEngine({ model, slotDir, extra: ["--mmproj", mmproj] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });

  test("a restored slot keeps its picture: the same turn evaluates one token, another picture evaluates afresh", async () => {
    const first = collect((await chatStream(e.target, e.key, ask(RED))).chunks);
    const save = await http(e.target, "POST", "/slots/0?action=save", { key: e.key, body: { filename: "picture.slot" } });
    assert.equal(save.status, 200);
    // Another turn takes the slot over; the restore brings the picture's back.
    collect((await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "something else" }] })).chunks);
    const restore = await http(e.target, "POST", "/slots/0?action=restore", { key: e.key, body: { filename: "picture.slot" } });
    assert.equal(restore.status, 200);
    assert.equal(restore.json.n_restored, save.json.n_saved);
    const again = collect((await chatStream(e.target, e.key, ask(RED))).chunks);
    assert.equal(again.timings.prompt_n, 1);
    assert.equal(again.content, first.content);
    const other = collect((await chatStream(e.target, e.key, ask(BLUE))).chunks);
    assert.ok(other.timings.prompt_n > 16);
  });
});

describe("a projector that does not load", () => {
  const tmp = tempDir();
  after(() => tmp.remove());

  test("a missing, unreadable or linked projector leaves the model answering text and refusing pictures", async () => {
    const { model, mmproj: real } = writeVisionModel(tmp.dir, 2);
    // A link at the name is no projector, whatever it leads to.
    const linked = path.join(tmp.dir, "linked.mmproj.gguf");
    symlinkSync(real, linked);
    const device = path.join(tmp.dir, "device.mmproj.gguf");
    symlinkSync("/dev/zero", device);
    const junk = path.join(tmp.dir, "junk.mmproj.gguf");
    writeFileSync(junk, "this is not a projector at all, just bytes");
    // A header that claims more than the file holds is refused before the library reads it.
    const claims = path.join(tmp.dir, "claims.mmproj.gguf");
    writeFileSync(claims, "GGUF\x03\x00\x00\x00 and then far too many tensors");
    const cases = [
      [path.join(tmp.dir, "nothere.mmproj.gguf"), /mmproj file not found: nothere\.mmproj\.gguf/],
      [junk, /junk\.mmproj\.gguf: the file is not a projector this engine can load/],
      [claims, /claims\.mmproj\.gguf: the file claims \d+ tensors/],
      [linked, /linked\.mmproj\.gguf: linked\.mmproj\.gguf is a link, not a file/],
      [device, /device\.mmproj\.gguf: device\.mmproj\.gguf is a link, not a file/],
    ];
    for (const [mmproj, why] of cases) {
      const e = await readyEngine({ model, extra: ["--mmproj", mmproj] });
      try {
        assert.match(e.out.stderr, new RegExp(`error: the projector was not loaded, pictures are refused: ${why.source}`));
        const text = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "hello" }] });
        assert.equal(text.status, 200);
        const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...ask(RED) } });
        assert.equal(r.status, 400);
        assert.equal(r.json.error.type, "not_supported_error");
        assert.match(r.json.error.message, new RegExp(`^image input is not available: the projector was not loaded \\(${why.source}`));
      } finally {
        await e.stop();
      }
    }
  });
});

describe("a projector the library reads without checking", () => {
  const tmp = tempDir();
  let model, good;
  // Values the library takes as they come: each ends a process that loads
  // the projector and reads a picture, at the load or at the first picture.
  const hostile = {
    "no heads": { keys: { "clip.vision.attention.head_count": 0 } },
    "a picture size of 0": { keys: { "clip.vision.image_size": 0 } },
    "a NaN epsilon": { keys: { "clip.vision.attention.layer_norm_epsilon": NaN } },
    "a missing tensor": { drop: ["mm.2.weight"] },
    "a reshaped tensor": { shapes: { "mm.0.weight": [64, 32] } },
  };
  const file = (name) => path.join(tmp.dir, `${name.replaceAll(" ", "-")}.mmproj.gguf`);
  before(() => {
    ({ model, mmproj: good } = writeVisionModel(tmp.dir, 4));
    for (const [name, alter] of Object.entries(hostile)) writeFileSync(file(name), makeTinyProjector({ seed: 4, alter }));
  });
  after(() => tmp.remove());

  test("fails its trial in a process of its own, with the library's words; a sound one passes", async () => {
    assert.equal(await tryProjector(model, good, 1), null);
    for (const name of Object.keys(hostile)) {
      const why = await tryProjector(model, file(name), 1);
      assert.match(why ?? "", /^the projector ended the picture reader \((SIGABRT|SIGSEGV)\) when tried on its pictures/, name);
    }
    assert.match(await tryProjector(model, file("a NaN epsilon"), 1), /a check of the library failed: eps >= 0\.0f$/);
  });

  test("leaves the engine answering text, refuses pictures with the reason and says so on /health", async () => {
    const e = await readyEngine({ model, extra: ["--mmproj", file("a NaN epsilon")] });
    try {
      const health = await http(e.target, "GET", "/health", { key: e.key });
      assert.equal(health.json.projector.loaded, false);
      assert.match(health.json.projector.reason, /^a-NaN-epsilon\.mmproj\.gguf: the projector ended the picture reader/);
      // Nothing to count pictures with: the app keeps the costliest bound.
      const count = await http(e.target, "POST", "/picture-positions", { key: e.key, body: { sizes: [[20, 20]] } });
      assert.equal(count.status, 501);
      const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...ask(RED) } });
      assert.equal(r.status, 400);
      assert.match(r.json.error.message, /^image input is not available: the projector was not loaded \(a-NaN-epsilon\.mmproj\.gguf: the projector ended/);
      const text = await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "hello" }] });
      assert.equal(text.status, 200);
      assert.ok(collect(text.chunks).content.length > 0);
      assert.equal(e.child.exitCode, null);
    } finally {
      await e.stop();
    }
  });

  test("a projector the app has seen pass is not tried again, and /health says it loaded", async () => {
    const e = await readyEngine({ model, extra: ["--mmproj", good, "--mmproj-tried"] });
    try {
      assert.doesNotMatch(e.out.stderr, /vision: projector tried/);
      const { projector } = (await http(e.target, "GET", "/health", { key: e.key })).json;
      assert.equal(projector.loaded, true);
      assert.equal(projector.picture_tokens, 16);
      assert.equal(projector.pictures_bytes, REQUEST_MEMORY_BYTES - PICTURE_COPY_BYTES);
      // The largest picture decoded and the small work on it: the app's four fit.
      assert.ok(projector.picture_bytes >= PIXEL_BUDGET * 3 && projector.picture_bytes * 4 <= projector.pictures_bytes, String(projector.picture_bytes));
      assert.equal((await chatStream(e.target, e.key, ask(RED))).status, 200);
    } finally {
      await e.stop();
    }
  });
});

describe("a projector whose grid lies", () => {
  const tmp = tempDir();
  let model;
  // The tiny projector reads 32 x 32 pictures: a larger one is resized to
  // one of the grid's sizes and cut into 32 x 32 slices.
  const lying = (name, grid) => {
    const file = path.join(tmp.dir, `${name}.mmproj.gguf`);
    writeFileSync(file, makeTinyProjector({ seed: 5, grid }));
    return file;
  };
  const notWhole = (size) => new RegExp(`^the projector is refused: its grid size ${size} is not a whole number of its 32-pixel slices$`);
  before(() => { ({ model } = writeVisionModel(tmp.dir, 5)); });
  after(() => tmp.remove());

  test("is refused by its trial before a picture is cut by it, or when its slices pass the engine's bounds", async () => {
    const cases = [
      ["zero", [0, 0], notWhole("0 x 0")],
      ["one", [1, 1], notWhole("1 x 1")],
      ["negative", [64, -64], notWhole("64 x -64")],
      ["past-a-slice", [33, 32], notWhole("33 x 32")],
      // Each side within the library's arithmetic, and one past it.
      ["widest", [46016, 32], /^the projector is refused: its grid size 46016 x 32 has a side past the 46000 pixels the library can slice$/],
      // The engine's pixel budget, 50,000,000, and one slice row past it.
      ["past-the-budget", [7040, 7104], new RegExp(`^the projector is refused: its grid size 7040 x 7104 cuts a picture into slices of more than the ${PIXEL_BUDGET} pixels`)],
      // Within the budget, but one picture above 32 x 32 costs more tokens than a slot holds.
      ["many-slices", [4000, 4000], /^the projector turns a picture of 49 x 49 pixels into 250016 tokens, more than the model's context of 2048$/],
      // A sound grid: sizes for a square, a wide and a tall picture.
      ["sound", [64, 64, 128, 32, 32, 128], null],
    ];
    for (const [name, grid, why] of cases) {
      const got = await tryProjector(model, lying(name, grid), 1, { contextTokens: 2048 });
      if (why === null) assert.equal(got, null, name);
      else assert.match(got ?? "", why, name);
    }
    // Without a context to fit, the same slices meet the memory bound.
    assert.match(await tryProjector(model, lying("many-slices", [4000, 4000]), 1, { memoryBytes: 100e6 }),
      /^the projector took more than 100 MB for a picture of 49 x 49 pixels, more than this engine allows the pictures of one request$/);
  });

  test("is refused at its load when its trial was skipped, and the engine answers text", async () => {
    const e = await readyEngine({ model, extra: ["--mmproj", lying("skipped", [1, 1]), "--mmproj-tried"] });
    try {
      const health = await http(e.target, "GET", "/health", { key: e.key });
      assert.equal(health.json.projector.loaded, false);
      assert.match(health.json.projector.reason, /^skipped\.mmproj\.gguf: the projector is refused: its grid size 1 x 1 is not a whole number/);
      assert.equal((await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "hello" }] })).status, 200);
    } finally {
      await e.stop();
    }
  });

  test("whose pictures cannot fit the context is refused at its load, even when its trial passed or was skipped", async () => {
    // Small pictures pick the small sizes, a large one the last: 774,416 positions.
    const grid = [32, 32, 64, 64, 128, 32, 7040, 7040];
    for (const extra of [[], ["--mmproj-tried"]]) {
      const e = await readyEngine({ model, extra: ["--mmproj", lying("one-large-size", grid), ...extra] });
      try {
        const { projector } = (await http(e.target, "GET", "/health", { key: e.key })).json;
        assert.equal(projector.loaded, false, extra.join(" "));
        assert.match(projector.reason, /^one-large-size\.mmproj\.gguf: the projector turns a picture of \d+ x \d+ pixels into 774416 tokens, more than the model's context of \d+$/);
        const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...ask(RED) } });
        assert.equal(r.status, 400);
        assert.match(r.json.error.message, /^image input is not available: the projector was not loaded/);
        assert.equal((await chatStream(e.target, e.key, { ...GREEDY, max_tokens: 4, messages: [{ role: "user", content: "hello" }] })).status, 200);
      } finally {
        await e.stop();
      }
    }
  });
});

// The watch ends the engine once the pictures being read take it past its
// bound above what it held when the first request with pictures began, so
// memory one request leaves held counts against every later one.
test("the memory watch ends the engine when requests one after another pile memory up", async () => {
  const script = `
    import { PictureWork } from ${JSON.stringify(new URL("../src/vision.js", import.meta.url).href)};
    const work = new PictureWork(64e6);
    const held = [];
    let end = work.begin();
    held.push(Buffer.alloc(40e6, 1));
    await new Promise((r) => setTimeout(r, 300));
    end();
    console.log("the first within its bound");
    end = work.begin();
    held.push(Buffer.alloc(40e6, 1));
    await new Promise((r) => setTimeout(r, 3000));
    console.log("the second not ended");
    end();
  `;
  const tmp = tempDir();
  const file = path.join(tmp.dir, "watched.mjs");
  writeFileSync(file, script);
  const child = spawn(process.execPath, [file], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const [code, signal] = await new Promise((resolve) => child.on("close", (c, s) => resolve([c, s])));
  tmp.remove();
  assert.equal(signal, "SIGKILL", `${code} ${out} ${err}`);
  assert.match(out, /the first within its bound/);
  assert.doesNotMatch(out, /the second not ended/);
  assert.match(err, /vision: the pictures being read took the engine past its bound of 64 MB, so it is ended/);
});

// Two pictures whose SHA-256 digests share their first 7 hex digits: each is
// evaluated as itself, and a picture asked again is still answered from the
// slot's cache. With the usual projector a picture's stand-ins carry its
// whole digest; with a projector of one position a picture they cannot, and
// the slot's record of the picture it evaluated there decides.
describe("pictures whose digests begin alike", () => {
  const { red, blue } = twinPictures();
  for (const [name, projector, positions] of [["the usual projector", {}, 16], ["a projector of one position a picture", { imageSize: 8, patch: 8 }, 1]]) {
    test(`are each evaluated as themselves with ${name}`, async () => {
      const tmp = tempDir();
      let e;
      try {
        const { model, mmproj } = writeVisionModel(tmp.dir);
        writeFileSync(mmproj, makeTinyProjector({ seed: 1, ...projector }));
        e = await readyEngine({ model, parallel: 1, extra: ["--mmproj", mmproj] });
        const chunks = (log = e.out.stderr) => log.split("\n").filter((l) => l.startsWith(`vision: picture chunk evaluated: ${positions} tokens`)).length;
        const turn = async (bytes) => {
          const r = await chatStream(e.target, e.key, ask(dataUrl(bytes)));
          assert.equal(r.status, 200, r.raw.slice(0, 300));
          return collect(r.chunks).timings;
        };
        const first = await turn(red);
        assert.equal(await countBy(e, chunks, 1), 1);
        // Right after the red one, in the one slot: the blue one is evaluated afresh.
        const other = await turn(blue);
        assert.equal(await countBy(e, chunks, 2), 2, `the blue picture came from the red one's cache: ${JSON.stringify(other)}`);
        // The text before the picture is kept; the picture and what follows are not.
        assert.ok(other.cache_n < first.prompt_n - positions && other.prompt_n > positions, JSON.stringify({ first, other }));
        const back = await turn(red);
        assert.equal(await countBy(e, chunks, 3), 3);
        assert.equal(back.cache_n, other.cache_n);
        // The same picture again is kept.
        const again = await turn(red);
        assert.equal(chunks(), 3);
        assert.equal(again.prompt_n, 1);
      } finally {
        await e?.stop();
        tmp.remove();
      }
    });
  }
});
