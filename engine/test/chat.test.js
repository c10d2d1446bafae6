// Chat-side endpoints against the real engine on tiny random models: the SSE
// stream field by field, sampling limits, grammars, reasoning, cancellation,
// tokenising, templates and prompt-cache slot files.

import assert from "node:assert/strict";
import { existsSync, readdirSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { GREEDY, chatStream, collect, http, readyEngine, tempDir, writeModel } from "./helpers.js";

let tmp, chatModel, thinkingModel, slotDir, e;
const USER = [{ role: "user", content: "Tell me about the sea." }];

before(async () => {
  tmp = tempDir();
  chatModel = writeModel(tmp.dir, "chat");
  thinkingModel = writeModel(tmp.dir, "thinking");
  slotDir = path.join(tmp.dir, "slots");
  mkdirSync(slotDir);
  e = await readyEngine({ model: chatModel, slotDir, ctx: 4096 });
});
after(async () => {
  await e?.stop();
  tmp.remove();
});

describe("streamed chat completion", () => {
  test("SSE shape: role chunk, content deltas, finish with timings, usage, [DONE]", async () => {
    const r = await chatStream(e.target, e.key, { model: "tiny", messages: USER, ...GREEDY, max_tokens: 12 });
    assert.equal(r.status, 200);
    assert.ok(r.done, "ends with data: [DONE]");
    assert.match(r.raw, /^data: \{/);
    assert.ok(r.raw.endsWith("data: [DONE]\n\n"));
    const [first, ...rest] = r.chunks;
    assert.deepEqual(first.choices, [{ finish_reason: null, index: 0, delta: { role: "assistant", content: null } }]);
    for (const c of r.chunks) {
      assert.equal(c.object, "chat.completion.chunk");
      assert.equal(c.model, "tiny");
      assert.equal(c.id, first.id);
    }
    const finishAt = rest.findIndex((c) => c.choices[0]?.finish_reason);
    const deltas = rest.slice(0, finishAt);
    assert.ok(deltas.length > 0);
    for (const c of deltas) assert.equal(typeof c.choices[0].delta.content, "string");
    const finish = rest[finishAt];
    assert.equal(finish.choices[0].finish_reason, "length");
    assert.deepEqual(finish.choices[0].delta, {});
    for (const k of ["prompt_n", "prompt_ms", "predicted_n", "predicted_ms", "predicted_per_second"]) assert.equal(typeof finish.timings[k], "number", k);
    const usage = rest.at(-1);
    assert.deepEqual(usage.choices, []);
    const prompt = (await http(e.target, "POST", "/tokenize", { key: e.key, body: { content: (await http(e.target, "POST", "/apply-template", { key: e.key, body: { messages: USER } })).json.prompt } })).json.tokens.length;
    assert.deepEqual(usage.usage, { completion_tokens: 12, prompt_tokens: prompt, total_tokens: prompt + 12 });
    assert.equal(usage.timings.predicted_n, 12);
  });

  test("greedy generation is the same run to run, with and without a cached prompt", async () => {
    const body = { messages: [{ role: "user", content: "Once upon a time" }], ...GREEDY, max_tokens: 40 };
    const a = collect((await chatStream(e.target, e.key, body)).chunks);
    const b = collect((await chatStream(e.target, e.key, body)).chunks);
    assert.ok(b.timings.cache_n > 0, "second run reuses the cached prefix");
    assert.equal(a.content, b.content);
    assert.ok(a.content.length >= 20);
    const fresh = await readyEngine({ model: chatModel });
    try {
      const c = collect((await chatStream(fresh.target, fresh.key, body)).chunks);
      assert.equal(c.content, a.content);
    } finally {
      await fresh.stop();
    }
  });

  test("a stop string ends the answer before it, with finish_reason stop", async () => {
    const body = { messages: [{ role: "user", content: "Once upon a time" }], ...GREEDY, max_tokens: 40 };
    const full = collect((await chatStream(e.target, e.key, body)).chunks).content;
    const stop = full.slice(15, 18);
    const cutAt = full.indexOf(stop);
    const r = collect((await chatStream(e.target, e.key, { ...body, stop: ["never-there", stop] })).chunks);
    assert.equal(r.finish, "stop");
    assert.equal(r.content, full.slice(0, cutAt));
  });

  test("max_tokens of 0 and of 3", async () => {
    for (const n of [0, 3]) {
      const r = collect((await chatStream(e.target, e.key, { messages: USER, ...GREEDY, max_tokens: n })).chunks);
      assert.equal(r.finish, "length");
      assert.equal(r.usage.completion_tokens, n);
    }
  });

  test("sampling with a seed repeats; temperature changes the answer", async () => {
    const body = { messages: USER, temperature: 1.5, top_k: 0, top_p: 1, min_p: 0, seed: 7, max_tokens: 30, stream_options: { include_usage: true } };
    const a = collect((await chatStream(e.target, e.key, body)).chunks).content;
    const b = collect((await chatStream(e.target, e.key, body)).chunks).content;
    const greedy = collect((await chatStream(e.target, e.key, { ...body, temperature: 0 })).chunks).content;
    assert.equal(a, b);
    assert.notEqual(a, greedy);
  });

  test("response_format json_schema constrains the answer to the schema", async () => {
    const schema = { type: "object", properties: { answer: { enum: ["yes", "no"] }, sure: { type: "boolean" } }, required: ["answer", "sure"], additionalProperties: false };
    const r = collect((await chatStream(e.target, e.key, {
      messages: USER, ...GREEDY, max_tokens: 300,
      response_format: { type: "json_schema", json_schema: { name: "answer", strict: true, schema } },
    })).chunks);
    assert.equal(r.finish, "stop");
    const value = JSON.parse(r.content);
    assert.deepEqual(Object.keys(value).sort(), ["answer", "sure"]);
    assert.ok(["yes", "no"].includes(value.answer));
    assert.equal(typeof value.sure, "boolean");
  });

  test("bad requests are refused with a 4xx JSON error before any stream", async () => {
    const cases = [
      [{ messages: [] }, 400],
      [{ messages: USER, temperature: "hot" }, 400],
      [{ messages: USER, stop: [1] }, 400],
      [{ messages: USER, response_format: { type: "json_schema", json_schema: {} } }, 400],
      [{ messages: [{ role: "user", content: [{ type: "image_url", image_url: { url: "data:image/png;base64,AA==" } }] }] }, 400],
      [{ messages: [{ role: "user", content: "x".repeat(5000) }] }, 400],
    ];
    for (const [body, status] of cases) {
      const r = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: { stream: true, ...body } });
      assert.equal(r.status, status, JSON.stringify(body).slice(0, 80));
      assert.equal(typeof r.json.error.message, "string");
    }
    const broken = await http(e.target, "POST", "/v1/chat/completions", { key: e.key, body: "{not json" });
    assert.equal(broken.status, 400);
  });

  test("closing the connection stops the generation", async () => {
    const body = { messages: [{ role: "user", content: "Go on forever" }], ...GREEDY, max_tokens: 3000 };
    const r = await chatStream(e.target, e.key, body, { onChunk: (c, all) => all.length < 5 });
    assert.equal(r.closed, true);
    // A save waits for the slot, so it answers once the generation has let go of it.
    const save = async () => (await http(e.target, "POST", "/slots/0?action=save", { key: e.key, body: { filename: "cancel.slot" } })).json.n_saved;
    const first = await save();
    await new Promise((resolve) => setTimeout(resolve, 300));
    const second = await save();
    assert.equal(first, second, "nothing was generated after the slot was let go");
    assert.ok(first < 200, `generation stopped early (${first} tokens in the slot)`);
  });
});

describe("one slot, two callers", () => {
  // A chat's title request can arrive while the next message of the chat
  // streams: the one slot is taken, so it waits its turn and is answered.
  test("a request that arrives while the slot generates waits for it, never refused as busy", async () => {
    const long = { messages: USER, ...GREEDY, max_tokens: 120 };
    const title = { messages: [{ role: "user", content: "A title for: Tell me about the sea." }], ...GREEDY, temperature: 0.3, max_tokens: 24, chat_template_kwargs: { enable_thinking: false } };
    let second, firstEnded = 0, secondFirstDelta = 0;
    const first = chatStream(e.target, e.key, long, {
      onChunk: (c, all) => {
        if (all.length === 2) {
          second = chatStream(e.target, e.key, title, {
            onChunk: (d) => { if (!secondFirstDelta && d.choices[0]?.delta?.content) secondFirstDelta = performance.now(); },
          });
        }
        if (c.choices[0]?.finish_reason) firstEnded = performance.now();
      },
    });
    const a = await first;
    const b = await second;
    for (const r of [a, b]) {
      assert.equal(r.status, 200);
      assert.ok(r.done, "ends with data: [DONE]");
    }
    assert.equal(collect(a.chunks).usage.completion_tokens, 120, "the running answer was not cut short");
    assert.ok(collect(b.chunks).content.length > 0);
    assert.ok(secondFirstDelta > firstEnded, "the second request was answered after the first let go of the slot");
  });
});

describe("reasoning", () => {
  let t;
  before(async () => { t = await readyEngine({ model: thinkingModel }); });
  after(() => t.stop());

  test("a think block opened by the template streams as reasoning_content", async () => {
    const r = await chatStream(t.target, t.key, { messages: USER, ...GREEDY, max_tokens: 10 });
    const c = collect(r.chunks);
    assert.ok(c.reasoning.length > 0);
    assert.equal(c.content, "");
    for (const chunk of r.chunks.slice(1, -2)) assert.ok("reasoning_content" in chunk.choices[0].delta);
  });

  test("enable_thinking false in chat_template_kwargs gives plain content", async () => {
    const c = collect((await chatStream(t.target, t.key, { messages: USER, ...GREEDY, max_tokens: 10, chat_template_kwargs: { enable_thinking: false } })).chunks);
    assert.equal(c.reasoning, "");
    assert.ok(c.content.length > 0);
  });

  test("a reasoning budget closes the think block and the answer goes on as content", async () => {
    const c = collect((await chatStream(t.target, t.key, { messages: USER, ...GREEDY, max_tokens: 30, reasoning_budget_tokens: 5 })).chunks);
    assert.ok(c.reasoning.length > 0);
    assert.ok(c.content.length > 0);
    assert.equal(c.usage.completion_tokens, 30);
    assert.ok(!c.content.includes("</think>") && !c.reasoning.includes("</think>"));
  });
});

describe("tokenize and apply-template", () => {
  test("/tokenize parses special-token text and adds no BOS", async () => {
    const r = await http(e.target, "POST", "/tokenize", { key: e.key, body: { content: "<|im_start|>hi<|im_end|>" } });
    assert.equal(r.status, 200);
    assert.equal(r.json.tokens.length, 4);
    assert.deepEqual(r.json.tokens.slice(1, 3), [104, 105]);
    assert.ok(r.json.tokens[0] > 255 && r.json.tokens[3] > 255);
    const plain = await http(e.target, "POST", "/tokenize", { key: e.key, body: { content: "" } });
    assert.deepEqual(plain.json.tokens, []);
  });

  test("/apply-template renders the model's own template with the generation prompt", async () => {
    const r = await http(e.target, "POST", "/apply-template", { key: e.key, body: { messages: [{ role: "system", content: "Be brief." }, { role: "user", content: "Hi" }] } });
    assert.equal(r.status, 200);
    assert.equal(r.json.prompt, "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
  });
});

describe("slots", () => {
  const conversation = [{ role: "user", content: "Remember the lighthouse keeper." }];
  const body = { messages: conversation, ...GREEDY, max_tokens: 20 };

  test("save then restore continues from the saved cache with the same answer", async () => {
    const first = collect((await chatStream(e.target, e.key, body)).chunks);
    const saved = await http(e.target, "POST", "/slots/0?action=save", { key: e.key, body: { filename: "thread-1.slot" } });
    assert.equal(saved.status, 200);
    assert.equal(saved.json.filename, "thread-1.slot");
    assert.ok(saved.json.n_saved > 0);
    assert.equal(saved.json.n_written, statSync(path.join(slotDir, "thread-1.slot")).size);
    assert.equal(statSync(path.join(slotDir, "thread-1.slot")).mode & 0o077, 0, "the saved chat is its owner's only");
    // Another conversation replaces the cache.
    await chatStream(e.target, e.key, { messages: [{ role: "user", content: "Something else entirely" }], ...GREEDY, max_tokens: 5 });
    const restored = await http(e.target, "POST", "/slots/0?action=restore", { key: e.key, body: { filename: "thread-1.slot" } });
    assert.equal(restored.status, 200);
    assert.equal(restored.json.n_restored, saved.json.n_saved);
    const again = collect((await chatStream(e.target, e.key, body)).chunks);
    assert.equal(again.content, first.content);
    assert.ok(again.timings.cache_n >= first.timings.prompt_n - 1, "the prompt came from the restored cache");
    assert.ok(again.timings.prompt_n <= 1);
  });

  test("names that leave the slot folder are refused and touch nothing outside it", async () => {
    const outside = path.join(tmp.dir, "outside.slot");
    writeFileSync(outside, "keep me");
    const before = statSync(outside).mtimeMs;
    for (const filename of ["../outside.slot", "..", "a/b.slot", "/etc/passwd", "..\\x", "", 7]) {
      for (const action of ["save", "restore"]) {
        const r = await http(e.target, "POST", `/slots/0?action=${action}`, { key: e.key, body: { filename } });
        assert.ok(r.status >= 400 && r.status < 500, `${action} ${filename}: ${r.status}`);
      }
    }
    assert.equal(statSync(outside).mtimeMs, before);
    assert.deepEqual(readdirSync(tmp.dir).sort(), ["chat-1.gguf", "outside.slot", "slots", "thinking-1.gguf"]);
  });

  test("restoring a missing or broken file is a 4xx; an unknown slot or action too", async () => {
    writeFileSync(path.join(slotDir, "broken.slot"), "not a state file");
    for (const [url, filename] of [["/slots/0?action=restore", "missing.slot"], ["/slots/0?action=restore", "broken.slot"], ["/slots/9?action=save", "x.slot"], ["/slots/0?action=erase", "x.slot"]]) {
      const r = await http(e.target, "POST", url, { key: e.key, body: { filename } });
      assert.ok(r.status >= 400 && r.status < 500, `${url} ${filename}: ${r.status}`);
    }
    assert.ok(!existsSync(path.join(slotDir, "x.slot")));
    // The engine still serves after a refused restore.
    assert.equal(collect((await chatStream(e.target, e.key, { ...body, max_tokens: 2 })).chunks).usage.completion_tokens, 2);
  });
});
