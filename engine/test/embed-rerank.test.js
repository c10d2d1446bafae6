// The embedding and rerank modes against the real engine on tiny models.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { http, readyEngine, tempDir, writeModel } from "./helpers.js";

let tmp;
before(() => { tmp = tempDir(); });
after(() => tmp.remove());

describe("embeddings", () => {
  let e;
  before(async () => { e = await readyEngine({ model: writeModel(tmp.dir, "embed"), mode: "embed", ctx: 2048 }); });
  after(() => e.stop());

  const embed = async (input) => http(e.target, "POST", "/v1/embeddings", { key: e.key, body: { input } });

  test("returns the pooled vector in data[0].embedding, the same for the same text", async () => {
    const a = await embed("search_document: the lighthouse");
    assert.equal(a.status, 200);
    assert.equal(a.json.object, "list");
    assert.equal(a.json.data[0].object, "embedding");
    assert.equal(a.json.data[0].index, 0);
    const v = a.json.data[0].embedding;
    assert.equal(v.length, 64);
    assert.ok(v.every(Number.isFinite));
    // Raw pooled values, not scaled to unit length.
    const norm = Math.sqrt(v.reduce((s, x) => s + x * x, 0));
    assert.ok(Math.abs(norm - 1) > 1e-3, `norm ${norm}`);
    assert.deepEqual((await embed("search_document: the lighthouse")).json.data[0].embedding, v);
    assert.notDeepEqual((await embed("search_document: a harbour")).json.data[0].embedding, v);
  });

  test("chat and rerank are refused in this mode; a wrong input is a 400", async () => {
    const chat = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, messages: [{ role: "user", content: "x" }] } });
    assert.equal(chat.status, 501);
    assert.equal((await http(e.target, "POST", "/v1/rerank", { key: e.key, body: { query: "q", documents: ["d"] } })).status, 501);
    assert.equal((await embed(42)).status, 400);
  });
});

describe("rerank", () => {
  let e;
  before(async () => { e = await readyEngine({ model: writeModel(tmp.dir, "rerank"), mode: "rerank", ctx: 4096 }); });
  after(() => e.stop());

  test("scores every passage once, best first, as the app sends it", async () => {
    const documents = ["the sea is wide", "bread and butter", "a lighthouse on the rocks", "tax forms"];
    const r = await http(e.target, "POST", "/v1/rerank", { key: e.key, body: { query: "coast", documents, top_n: documents.length } });
    assert.equal(r.status, 200);
    const { results } = r.json;
    assert.deepEqual(results.map((x) => x.index).sort(), [0, 1, 2, 3]);
    for (const x of results) assert.ok(Number.isFinite(x.relevance_score) && x.relevance_score >= 0 && x.relevance_score <= 1);
    for (let i = 1; i < results.length; i++) assert.ok(results[i - 1].relevance_score >= results[i].relevance_score);
    assert.ok(new Set(results.map((x) => x.relevance_score)).size > 1, "different passages score differently");
    const again = await http(e.target, "POST", "/v1/rerank", { key: e.key, body: { query: "coast", documents, top_n: 2 } });
    assert.deepEqual(again.json.results, results.slice(0, 2));
  });

  test("an empty passage list gives no results", async () => {
    const r = await http(e.target, "POST", "/v1/rerank", { key: e.key, body: { query: "q", documents: [], top_n: 0 } });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.results, []);
  });
});
