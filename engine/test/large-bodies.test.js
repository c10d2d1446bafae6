// Large request bodies (tens of MB of a picture's base64, of text, of many
// pictures) are read off the thread that serves requests: a Stop that comes
// while one is read is answered at once, another chat's question is answered
// meanwhile, and what the body says (its refusals' words among it) is what a
// small body of the same shape says.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { MARKUP, SPECIALS } from "../../tools/tiny-model/make-tiny-model.mjs";
import { GREEDY, chatStream, collect, commentedJpeg, cpuMs, http, mainThreadMs, png, posted, readyEngine, tempDir, untilLogged, working, writeModel, writeVisionModel } from "./helpers.js";

const dataUrl = (bytes, mime) => `data:${mime};base64,${bytes.toString("base64")}`;
const ask = (parts, text = "What is in this picture?") => ({
  ...GREEDY, stream: true, max_tokens: 4,
  messages: [{ role: "user", content: [...parts, { type: "text", text }] }],
});
const image = (url) => ({ type: "image_url", image_url: { url } });

const STOPPED = /request body: its reading ended after \d+ ms: the request was stopped/g;
const LONG = "a".repeat(63 * 1024 * 1024);

// The most bytes one token of the tiny models stands for: their vocabulary's
// longest entry, a special token's text.
const TOKEN_BYTES = Math.max(...[...SPECIALS, ...MARKUP].map((t) => Buffer.byteLength(t)));

// A body of a text past the window sent whole and left to be answered: its
// refusal names `what`, and the serving thread's CPU from its last byte to
// the refusal is what it held every other request for. `beside()`, sent as
// its last byte is, is another request, which must be answered meanwhile.
async function refusedUnstopped(engine, name, urlPath, body, what, beside) {
  const payload = Buffer.from(JSON.stringify(body));
  assert.ok(payload.length <= 64 * 1024 * 1024, `${name}: ${payload.length} bytes`);
  let other;
  const r = await new Promise((resolve) => {
    posted(engine, urlPath, payload).then((req) => {
      const main0 = mainThreadMs(engine);
      other = beside?.();
      req.on("response", (res) => {
        let raw = "";
        res.on("data", (b) => { raw += b; });
        res.on("end", () => resolve({ status: res.statusCode, json: JSON.parse(raw), mainMs: mainThreadMs(engine) - main0 }));
      });
    });
  });
  if (other) assert.equal((await other).status, 200, `${name}: the request beside it`);
  assert.equal(r.status, 400, name);
  const bytes = Number(new RegExp(`^${what} exceeds the available context size, try increasing it \\((\\d+) bytes of text`).exec(r.json.error.message)?.[1]);
  assert.ok(bytes >= LONG.length, `${name}: ${r.json.error.message}`);
  assert.equal(r.json.error.type, "exceed_context_size_error", name);
  assert.ok(r.json.error.least_tokens > 0, name);
  process.stderr.write(`# ${name}, a long text unstopped: ${r.mainMs} ms of the serving thread from its last byte to its refusal\n`);
  assert.ok(r.mainMs <= 100, `${name}: the serving thread spent ${r.mainMs} ms on it`);
}
const small = { ...GREEDY, max_tokens: 2, messages: [{ role: "user", content: "beside?" }] };

describe("large bodies stopped while they are read", () => {
  const tmp = tempDir();
  let e;
  before(async () => {
    const { model, mmproj } = writeVisionModel(tmp.dir);
    e = await readyEngine({ model, parallel: 2, extra: ["--mmproj", mmproj] });
  });
  after(async () => { await e?.stop(); tmp.remove(); });

  // Each body whole on the wire, the engine at work on it, then Stopped (with
  // `count` alike at once) and another chat's question sent: the serving
  // thread's CPU from the Stop to that answer is the work no Stop reached.
  async function stopWhileRead(name, urlPath, payload, { count = 1, pieces = 1 } = {}) {
    const seen = e.out.stderr.length;
    const reqs = await Promise.all(Array.from({ length: count }, () => posted(e, urlPath, payload, { pieces })));
    await working(e, 60);
    const main0 = mainThreadMs(e);
    for (const req of reqs) req.destroy();
    const other = await chatStream(e.target, e.key, small);
    const mainMs = mainThreadMs(e) - main0;
    process.stderr.write(`# ${name}: ${mainMs} ms of the serving thread from the Stop to another chat's answer\n`);
    assert.equal(other.status, 200, `${name}: ${other.raw.slice(0, 300)}`);
    assert.ok(collect(other.chunks).content.length > 0, name);
    assert.ok(mainMs <= 100, `${name}: the serving thread spent ${mainMs} ms from the Stop to another chat's answer`);
    // Each stopped body said so, its reading cut short.
    await untilLogged(e, seen, (log) => (log.match(STOPPED) ?? []).length >= count, { limitMs: 10_000 });
    // Nor does the stopped work go on elsewhere.
    const cpu0 = cpuMs(e);
    await new Promise((r) => setTimeout(r, 1000));
    const spent = cpuMs(e) - cpu0;
    assert.ok(spent < 300, `${name}: the engine spent ${spent} ms of CPU in the second after the Stop`);
    return mainMs;
  }

  const jpeg = commentedJpeg(47_900_000);
  const picture = Buffer.from(JSON.stringify(ask([image(dataUrl(jpeg, "image/jpeg"))])));

  test("a 64 MB body of one picture of comment segments, alone and two at once", async () => {
    assert.ok(picture.length > 60e6 && picture.length <= 64 * 1024 * 1024, `${picture.length} bytes`);
    await stopWhileRead("one picture", "/v1/chat/completions", picture);
    await stopWhileRead("two at once", "/v1/chat/completions", picture, { count: 2 });
  });

  test("other large bodies: a long text, many pictures, one sent in pieces, and the other routes that read pictures or text", async () => {
    const text = Buffer.from(JSON.stringify({ ...GREEDY, stream: true, messages: [{ role: "user", content: "a".repeat(63 * 1024 * 1024) }] }));
    const eight = Array.from({ length: 8 }, (_, i) => image(dataUrl(Buffer.concat([commentedJpeg(5_900_000), Buffer.from([i])]), "image/jpeg")));
    const many = Buffer.from(JSON.stringify(ask(eight, "Which?")));
    const cases = [
      ["a long text", "/v1/chat/completions", text],
      ["eight pictures", "/v1/chat/completions", many],
      ["a picture sent in pieces", "/v1/chat/completions", picture, { pieces: 64 }],
      ["the template of a picture", "/apply-template", picture],
      ["a text to count", "/tokenize", Buffer.from(JSON.stringify({ content: "b".repeat(63 * 1024 * 1024) }))],
    ];
    for (const [name, urlPath, payload, options] of cases) {
      assert.ok(payload.length > 45e6, `${name}: ${payload.length} bytes`);
      await stopWhileRead(name, urlPath, payload, options);
    }
  });

  test("a long text past the window, not stopped, is refused without holding the serving thread", async () => {
    const cases = [
      ["a chat", "/v1/chat/completions", { ...GREEDY, stream: true, messages: [{ role: "user", content: LONG }] }, "the request"],
      ["a text to count", "/tokenize", { content: LONG }, '"content"'],
      ["a template", "/apply-template", { messages: [{ role: "user", content: LONG }] }, "the prompt"],
    ];
    const beside = () => chatStream(e.target, e.key, small);
    for (const [name, urlPath, body, what] of cases) await refusedUnstopped(e, name, urlPath, body, what, beside);
  });

  test("a template's prompt is built up to the window's bytes, and refused one past them", async () => {
    const template = (content) => http(e.target, "POST", "/apply-template", { key: e.key, body: { messages: [{ role: "user", content }] } });
    const around = Buffer.byteLength((await template("")).json.prompt);
    // The window of a slot: the engine's 2048 tokens over its two slots.
    const window = 1024;
    const bound = window * TOKEN_BYTES;
    const at = await template("d".repeat(bound - around));
    assert.equal(at.status, 200, at.text.slice(0, 300));
    assert.equal(Buffer.byteLength(at.json.prompt), bound);
    const past = await template("d".repeat(bound - around + 1));
    assert.equal(past.status, 400);
    assert.equal(past.json.error.message, `the prompt exceeds the available context size, try increasing it (${bound + 1} bytes of text, more than ${window} tokens can hold)`);
    assert.equal(past.json.error.least_tokens, window + 1);
  });

  test("a large body is answered as the same body small is, its refusals in the same words", async () => {
    // The same body, and with 8 MB of spaces in it.
    const big = 8 * 1024 * 1024;
    const padded = (body, size) => (typeof body === "string" ? `${" ".repeat(size)}${body}` : JSON.stringify(size ? { ...body, padding: " ".repeat(size) } : body));
    const photo = image(dataUrl(png(64, 48, [20, 160, 90]), "image/png"));
    const cases = [
      ["a picture", ask([photo]), 200],
      ["the picture of comment segments", ask([image(dataUrl(jpeg, "image/jpeg"))]), 200, [0]],
      ["a picture whose base64 is wrong", ask([image(`data:image/png;base64,${"QUFB".repeat(1000)}    !`)]), /^picture 1 is not valid base64$/],
      ["nine pictures", ask(Array(9).fill(photo)), /^the request carries more than 8 pictures/],
      ["a picture after a refused one", ask([photo, image("https://example.com/a.png"), image("data:image/png;base64,!")]), /^picture 2 is not a data URL/],
      ["a message without a role", { ...ask([photo]), messages: [{ content: [photo] }] }, /^every message needs a role$/],
      ["a text past the window", { ...GREEDY, stream: true, messages: [{ role: "user", content: "c".repeat(200_000) }] }, /^the request exceeds the available context size/],
      ["only streamed", { ...ask([photo]), stream: false }, /^only streamed chat completions are served/],
      ["no JSON object", "[1, 2]", /^the request body must be a JSON object$/],
      // Its words quote the body near the fault, so only their start is the same.
      ["no JSON", '{"messages": x}', /^the request body is not JSON: /, [0, big], false],
    ];
    for (const [name, body, outcome, sizes = [0, big], same = true] of cases) {
      const answers = [];
      for (const size of sizes) {
        const payload = padded(body, size);
        const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: payload });
        const what = `${name} (${payload.length} bytes): ${r.text.slice(0, 300)}`;
        if (outcome === 200) {
          assert.equal(r.status, 200, what);
          assert.match(r.text, /data: \[DONE\]/, what);
          continue;
        }
        assert.equal(r.status, 400, what);
        assert.match(r.json.error.message, outcome, what);
        answers.push(r.json.error);
      }
      if (same && answers.length === 2) assert.deepEqual(answers[1], answers[0], name);
    }
    assert.ok(padded(ask([image(dataUrl(jpeg, "image/jpeg"))]), 0).length > 60e6);
    // The template's door reads the same pictures.
    for (const size of [0, big]) {
      const r = await http(e.target, "POST", "/apply-template", { key: e.key, body: padded(ask([photo]), size) });
      assert.equal(r.status, 200, r.text.slice(0, 300));
      assert.match(r.json.prompt, /<__media__>/);
    }
  });
});

// The embedding and rerank doors, which the app sends its passages and
// questions through, held to their model's window as the chat door is.
describe("the texts of an embedding or a rerank", () => {
  const tmp = tempDir();
  const engines = {};
  before(async () => {
    [engines.embed, engines.rerank] = await Promise.all([
      readyEngine({ model: writeModel(tmp.dir, "embed"), mode: "embed", ctx: 2048 }),
      readyEngine({ model: writeModel(tmp.dir, "rerank"), mode: "rerank", ctx: 4096 }),
    ]);
  });
  after(async () => { await Promise.all(Object.values(engines).map((x) => x.stop())); tmp.remove(); });

  const doors = {
    embed: { path: "/v1/embeddings", ctx: 2048, body: (texts) => ({ input: texts }), name: "input", small: { input: "beside?" } },
    rerank: { path: "/v1/rerank", ctx: 4096, body: (texts) => ({ query: "q", documents: texts }), name: "document", small: { query: "q", documents: ["beside?"] } },
  };
  const send = (kind, body) => http(engines[kind].target, "POST", doors[kind].path, { key: engines[kind].key, body });

  test("a text, and a list as a whole, at the window's token count and one past", async () => {
    for (const [kind, door] of Object.entries(doors)) {
      // What the model adds to a text of its own: one "x" is one token.
      const added = (await send(kind, door.body(["x"]))).json.usage.prompt_tokens - 1;
      const most = door.ctx - 1;
      const cases = [
        ["one text", [most - added], null],
        ["one text", [most - added + 1], `${door.name} 0 is too large to process: ${door.ctx} tokens, the context holds ${door.ctx}`],
        ["a list", [100, most - 2 * added - 100], null],
        ["a list", [100, most - 2 * added - 99], `the list of ${door.name}s is too large to process: ${door.ctx} tokens, the context holds ${door.ctx}`],
      ];
      for (const [name, sizes, refusal] of cases) {
        const r = await send(kind, door.body(sizes.map((n) => "x".repeat(n))));
        const what = `${kind}, ${name} of ${sizes}: ${r.text.slice(0, 300)}`;
        if (refusal === null) {
          assert.equal(r.status, 200, what);
          assert.equal(r.json.usage.prompt_tokens, most, what);
        } else {
          assert.equal(r.status, 400, what);
          assert.equal(r.json.error.message, refusal, what);
        }
      }
      // A list of texts that each fit the window's bytes is held to them as
      // a whole before its tokens are counted: at them its tokens are
      // counted (and the first is too many), past them not.
      const query = kind === "rerank" ? 1 : 0;
      const bound = door.ctx * TOKEN_BYTES;
      const half = Math.floor(bound / 2) - query;
      for (const extra of [0, 1]) {
        const r = await send(kind, door.body(["y".repeat(half), "y".repeat(bound - 2 * query - half + extra)]));
        assert.equal(r.status, 400, r.text.slice(0, 300));
        if (extra === 0) assert.match(r.json.error.message, new RegExp(`^${door.name} 0 is too large to process: \\d+ tokens`), kind);
        else assert.equal(r.json.error.message, `the list of ${door.name}s exceeds the available context size, try increasing it (${bound + 1} bytes of text, more than ${door.ctx} tokens can hold)`, kind);
      }
    }
  });

  test("63 MB of text, one text or many that each fit, is refused without holding the serving thread", async () => {
    // Each text fits both windows' bytes; together they are 63 MB.
    const many = Array.from({ length: 3000 }, () => "a".repeat(22_100));
    for (const [kind, door] of Object.entries(doors)) {
      const beside = () => http(engines[kind].target, "POST", door.path, { key: engines[kind].key, body: door.small });
      await refusedUnstopped(engines[kind], `${kind}, one text`, door.path, door.body([LONG]), `${door.name} 0`, beside);
      await refusedUnstopped(engines[kind], `${kind}, a list`, door.path, door.body(many), `the list of ${door.name}s`, beside);
      // The other text doors of these engines know the same window.
      await refusedUnstopped(engines[kind], `${kind}, a text to count`, "/tokenize", { content: LONG }, '"content"', beside);
      await refusedUnstopped(engines[kind], `${kind}, a template`, "/apply-template", { messages: [{ role: "user", content: LONG }] }, "the prompt", beside);
    }
  });
});
