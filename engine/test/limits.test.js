// Requests the engine must refuse or give up on without holding its one
// event loop: bodies over the limit or stalled halfway, and text that cannot
// fit the context, or that takes long to tokenise while /health and signals
// still get their answer.

import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { connect } from "node:net";
import { after, before, describe, test } from "node:test";
import { SPECIALS } from "../../tools/tiny-model/make-tiny-model.mjs";
import { chatStream, http, readyEngine, tempDir, writeModel } from "./helpers.js";

const BODY_LIMIT = 64 * 1024 * 1024;
const CTX = 2048;

let tmp, model, e;
before(async () => {
  tmp = tempDir();
  model = writeModel(tmp.dir, "chat");
  e = await readyEngine({ model, ctx: CTX });
});
after(async () => {
  await e?.stop();
  tmp.remove();
});

// Sends head and then body bytes on a raw connection, reading whatever comes
// back. Resolves to the text received and the socket's first error once the
// server closes, or after waitMs.
function rawExchange(port, head, body, { waitMs = 30000 } = {}) {
  return new Promise((resolve) => {
    const s = connect(port, "127.0.0.1");
    let text = "", error = null;
    const t0 = performance.now();
    const done = (why) => { clearTimeout(timer); s.destroy(); resolve({ text, why, error, ms: performance.now() - t0 }); };
    const timer = setTimeout(() => done("timeout"), waitMs);
    s.setEncoding("latin1");
    s.on("data", (d) => { text += d; });
    s.on("error", (err) => { error ??= err.code; });
    s.on("close", () => done("closed"));
    s.write(head);
    if (typeof body === "function") body(s);
    else if (body) s.write(body);
  });
}

const head = (length, extra = "") => `POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${e.key}\r\n` +
  `Content-Type: application/json\r\n${length === null ? "Transfer-Encoding: chunked\r\n" : `Content-Length: ${length}\r\n`}${extra}\r\n`;

describe("request bodies", () => {
  test("a body over the limit is answered 413, whether its length is declared or not", async () => {
    // Each client writes its whole body, as one that does not read until it is done.
    const writeAll = (s, pieces) => {
      let i = 0;
      const more = () => { while (s.writable && i < pieces.length) if (!s.write(pieces[i++])) return; };
      s.on("drain", more);
      more();
    };
    const mib = Buffer.alloc(1024 * 1024, 0x20);
    const whole = Array.from({ length: 64 }, () => mib).concat([Buffer.from(" ")]);
    const declared = await rawExchange(e.target.port, head(BODY_LIMIT + 1), (s) => writeAll(s, whole));
    assert.match(declared.text, /^HTTP\/1\.1 413 /, declared.why);
    assert.match(declared.text, /"request body too large"/);

    // Chunked: the limit is found while reading.
    const chunk = Buffer.concat([Buffer.from(`${mib.length.toString(16)}\r\n`), mib, Buffer.from("\r\n")]);
    const chunked = await rawExchange(e.target.port, head(null), (s) => writeAll(s, [...Array.from({ length: 80 }, () => chunk), Buffer.from("0\r\n\r\n")]));
    assert.match(chunked.text, /^HTTP\/1\.1 413 /, chunked.why);
    // Both answers came whole, and the connections ended without a reset.
    for (const r of [declared, chunked]) {
      assert.equal(r.why, "closed");
      assert.equal(r.error, null);
      assert.equal(r.text.split("\r\n\r\n")[1], JSON.stringify({ error: { code: 413, message: "request body too large", type: "invalid_request_error" } }));
    }

    const health = await http(e.target, "GET", "/health", { key: e.key });
    assert.equal(health.status, 200);
  });

  test("a body that stops arriving is answered 408 and the connection closed", async () => {
    const r = await rawExchange(e.target.port, head(1000), '{"messages": [', { waitMs: 30000 });
    assert.equal(r.why, "closed");
    assert.match(r.text, /^HTTP\/1\.1 408 /);
    assert.match(r.text, /"the request body stopped arriving"/);
    assert.ok(r.ms > 5000 && r.ms < 25000, `answered after ${r.ms} ms`);
  });
});

describe("text that cannot fit the context", () => {
  test("is refused from its size alone, before any tokenising", { timeout: 60000 }, async () => {
    // Special-token text is the slowest to tokenise: megabytes of it took minutes.
    const text = SPECIALS[1].repeat(Math.ceil((3 * 1024 * 1024) / SPECIALS[1].length));
    for (const [what, send] of [
      ["/tokenize", () => http(e.target, "POST", "/tokenize", { key: e.key, body: { content: text } })],
      ["chat", () => chatStream(e.target, e.key, { messages: [{ role: "user", content: text }] }).then((r) => ({ status: r.status, json: JSON.parse(r.raw) }))],
    ]) {
      const t0 = performance.now();
      const r = await send();
      const ms = performance.now() - t0;
      assert.equal(r.status, 400, what);
      assert.equal(r.json.error.type, "exceed_context_size_error", what);
      // The window it is past and the fewest tokens its bytes can be.
      assert.equal(r.json.error.n_ctx, CTX, what);
      assert.ok(r.json.error.least_tokens > CTX && r.json.error.least_tokens <= Buffer.byteLength(text), what);
      assert.ok(ms < 5000, `${what} refused after ${ms} ms`);
    }
    // Just under the bound the text is tokenised and the context check refuses it.
    const fits = SPECIALS[1].repeat(CTX + 1);
    const r = await chatStream(e.target, e.key, { messages: [{ role: "user", content: fits }] });
    assert.equal(r.status, 400);
    assert.match(JSON.parse(r.raw).error.message, /prompt tokens, 2048 in the context/);
  });
});

describe("a long tokenising", () => {
  test("gives the tokens the model gives in process, short text or long", async () => {
    const require = createRequire(import.meta.url);
    const { getLlama, LlamaLogLevel } = await import(require.resolve("node-llama-cpp"));
    const llama = await getLlama({ build: "never", gpu: false, usePrebuiltBinaries: true, skipDownload: true, progressLogs: false, maxThreads: 0, logLevel: LlamaLogLevel.error });
    const local = await llama.loadModel({ modelPath: model, gpuLayers: 0 });
    try {
      const piece = `Hello ${SPECIALS[1]}user\nthe sea, the sea!${SPECIALS[2]}\n  x\u00e9\u4e16 `;
      // One text the engine tokenises on its own thread and one it hands to the tokeniser's.
      for (const text of [piece, piece.repeat(Math.ceil(20000 / piece.length))]) {
        const r = await http(e.target, "POST", "/tokenize", { key: e.key, body: { content: text } });
        assert.equal(r.status, 200);
        assert.deepEqual(r.json.tokens, local.tokenize(text, true), `${text.length} characters`);
      }
    } finally {
      await local.dispose();
    }
  });

  test("leaves /health answering and SIGTERM ending the engine at once", { timeout: 120000 }, async () => {
    // A context this large lets megabytes of special-token text through the
    // size bound, which then take many seconds to tokenise.
    const big = await readyEngine({ model, ctx: 131072 });
    try {
      const text = SPECIALS[1].repeat(131072);
      const tokenising = http(big.target, "POST", "/tokenize", { key: big.key, body: { content: text } }).catch(() => null);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const t0 = performance.now();
      const health = await http(big.target, "GET", "/health", { key: big.key });
      assert.equal(health.status, 200);
      assert.ok(performance.now() - t0 < 1000, `/health took ${performance.now() - t0} ms`);

      const t1 = performance.now();
      big.child.kill("SIGTERM");
      const ended = await Promise.race([big.exited, new Promise((resolve) => setTimeout(() => resolve(null), 5000))]);
      assert.ok(ended, "the engine was still running 5 s after SIGTERM");
      assert.ok(ended.code === 0 || ended.signal === "SIGTERM", JSON.stringify(ended));
      assert.ok(performance.now() - t1 < 5000);
      await tokenising;
    } finally {
      await big.stop();
    }
  });
});

describe("what a request asks the engine to build", () => {
  const schemaOf = (schema) => ({ type: "json_schema", json_schema: { name: "answer", schema } });
  let deep = { type: "string" };
  for (let i = 0; i < 200; i++) deep = { type: "object", properties: { a: deep } };

  test("is bounded before any work: a 400 with the reason, and the loop stays free", { timeout: 60000 }, async () => {
    const cases = [
      ["an enum of 100,000 values", { response_format: schemaOf({ enum: Array.from({ length: 100_000 }, (_, i) => `v${i}`) }) }, /larger than 65536 bytes/],
      ["an enum of 5,000 small values", { response_format: schemaOf({ enum: Array.from({ length: 5_000 }, (_, i) => i) }) }, /enum of 5000 values/],
      ["an enum deep inside", { response_format: schemaOf({ type: "object", properties: { a: { type: "array", items: { enum: Array.from({ length: 501 }, (_, i) => i) } } } }) }, /enum of 501 values/],
      ["a schema nested 200 deep", { response_format: schemaOf(deep) }, /nested deeper than/],
      ["a schema of 100 KB", { response_format: schemaOf({ type: "object", description: "d".repeat(100_000) }) }, /larger than 65536 bytes/],
      ["150,000 stop strings", { stop: Array.from({ length: 150_000 }, (_, i) => `s${i}`) }, /"stop" holds 150000 strings/],
      ["a stop string of 2,000 characters", { stop: ["x".repeat(2000)] }, /longer than 1000 characters/],
    ];
    for (const [what, extra, reason] of cases) {
      const pending = chatStream(e.target, e.key, { messages: [{ role: "user", content: "hi" }], max_tokens: 4, ...extra });
      const health = await http(e.target, "GET", "/health", { key: e.key });
      assert.equal(health.status, 200, what);
      const r = await pending;
      assert.equal(r.status, 400, what);
      assert.match(JSON.parse(r.raw).error.message, reason, what);
    }
  });

  test("at the bounds the request is served whole", { timeout: 60000 }, async () => {
    const schema = { type: "object", properties: { pick: { enum: Array.from({ length: 500 }, (_, i) => `choice${i}`) } }, required: ["pick"] };
    const r = await chatStream(e.target, e.key, {
      messages: [{ role: "user", content: "pick" }], max_tokens: 40, temperature: 0,
      stop: Array.from({ length: 64 }, (_, i) => `zz${i}`), response_format: schemaOf(schema),
    });
    assert.equal(r.status, 200);
    assert.ok(r.done, r.raw.slice(-200));
  });

  test("every body is answered, also one that is valid JSON but no object", async () => {
    for (const route of ["/v1/chat/completions", "/tokenize", "/apply-template", "/picture-positions", "/slots/0?action=save"]) {
      for (const body of ["null", "[]", "42", '"text"', "true"]) {
        const r = await Promise.race([
          http(e.target, "POST", route, { key: e.key, body }),
          new Promise((resolve) => setTimeout(() => resolve(null), 5000)),
        ]);
        assert.ok(r, `${route} ${body} was not answered within 5 s`);
        assert.ok(r.status >= 400 && r.status < 500, `${route} ${body}: ${r.status}`);
        assert.equal(typeof r.json.error.message, "string");
      }
    }
  });
});
