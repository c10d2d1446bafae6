// The local API as the published client libraries call it. The running app,
// its port, a key and the tiny model come from the test that starts this.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import AnthropicByKey from "anthropic-x-api-key";

const port = Number(process.env.LOCAL_API_PORT);
const key = process.env.LOCAL_API_KEY;
const model = process.env.LOCAL_API_MODEL;
const origin = `http://127.0.0.1:${port}`;

const openai = new OpenAI({ baseURL: `${origin}/v1`, apiKey: key, maxRetries: 0 });
const ask = { model, max_tokens: 3, temperature: 0, messages: [{ role: "user", content: "Say hi" }] };

// Another program holding thousands of connections that each sent one byte
// and stopped, opening more all the while `work` runs.
async function flooded(count, work) {
  const sockets = [];
  const open = () => new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1", () => s.write("G", () => resolve()));
    s.on("error", () => resolve());
    s.on("close", () => resolve());
    sockets.push(s);
  });
  const batch = () => Promise.all(Array.from({ length: 100 }, open));
  while (sockets.length < count / 2) await batch();
  let stopped = false;
  const more = (async () => {
    while (!stopped && sockets.length < count) await batch();
  })();
  try {
    return await work();
  } finally {
    stopped = true;
    await more;
    for (const s of sockets) s.destroy();
  }
}

test("the OpenAI client lists, answers whole and streamed, and reads every refusal", async () => {
  const models = await openai.models.list();
  assert.deepEqual(models.data.map((m) => m.id), [model]);

  const whole = await openai.chat.completions.create(ask);
  assert.equal(whole.object, "chat.completion");
  assert.match(whole.id, /^chatcmpl-msg_[0-9a-f]{16}$/);
  assert.equal(whole.choices[0].message.role, "assistant");

  let text = "";
  for await (const chunk of await openai.chat.completions.create({ ...ask, stream: true })) {
    text += chunk.choices[0]?.delta?.content ?? "";
  }
  const final = await openai.chat.completions.stream(ask).finalChatCompletion();
  assert.equal(typeof final.choices[0].message.content, "string");
  assert.ok(["stop", "length"].includes(final.choices[0].finish_reason));
  assert.equal(typeof text, "string");

  // A replayed tool turn without content, after a "developer" instruction.
  const replay = await openai.chat.completions.create({
    model, max_completion_tokens: 2,
    messages: [
      { role: "developer", content: "Be brief." },
      { role: "user", content: "Weather?" },
      { role: "assistant", content: null,
        tool_calls: [{ id: "c1", type: "function", function: { name: "weather", arguments: "{}" } }] },
      { role: "tool", tool_call_id: "c1", content: "sunny" },
    ],
  });
  assert.equal(replay.object, "chat.completion");

  await assert.rejects(openai.chat.completions.create({ ...ask, model: "no-such-model" }), OpenAI.NotFoundError);
  const stranger = new OpenAI({ baseURL: `${origin}/v1`, apiKey: "tlv-nothing", maxRetries: 0 });
  await assert.rejects(stranger.models.list(), OpenAI.AuthenticationError);
});

test("the OpenAI client is answered at once beside a flood of connections that each sent a byte", async () => {
  await flooded(3000, async () => {
    for (let i = 0; i < 3; i++) {
      let start = Date.now();
      const models = await openai.models.list();
      assert.deepEqual(models.data.map((m) => m.id), [model]);
      assert.ok(Date.now() - start < 2000, `the models came after ${Date.now() - start} ms`);
      start = Date.now();
      const whole = await openai.chat.completions.create(ask);
      assert.equal(whole.object, "chat.completion");
      assert.ok(Date.now() - start < 2000, `the answer came after ${Date.now() - start} ms`);
    }
  });
});

// Another program knocking with whole requests, each sent again as soon as
// it is answered, from 48 lanes until `work` ends (at most 30 s).
async function knocked(keyText, work) {
  const auth = keyText ? `Authorization: Bearer ${keyText}\r\n` : "";
  const knock = () => new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1", () => s.write(`GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${auth}\r\n`));
    s.on("data", () => {});
    s.on("error", () => resolve());
    s.on("close", () => resolve());
  });
  let stopped = false;
  const until = Date.now() + 30000;
  const lanes = Array.from({ length: 48 }, async () => {
    while (!stopped && Date.now() < until) await knock();
  });
  try {
    return await work();
  } finally {
    stopped = true;
    await Promise.all(lanes);
  }
}

test("both clients are answered at once beside knocks with keys that are not ours", async () => {
  const byKey = new AnthropicByKey({ baseURL: origin, apiKey: key, maxRetries: 0 });
  await openai.models.list();
  for (const keyText of ["", "sk-" + "0".repeat(48), "tlv-" + "0".repeat(64)]) {
    await knocked(keyText, async () => {
      for (let i = 0; i < 5; i++) {
        let start = Date.now();
        const models = await openai.models.list();
        assert.deepEqual(models.data.map((m) => m.id), [model]);
        assert.ok(Date.now() - start < 2000, `knocks "${keyText}": the models came after ${Date.now() - start} ms`);
        start = Date.now();
        const whole = await byKey.messages.create({ model, max_tokens: 1, messages: [{ role: "user", content: "Say hi" }] });
        assert.equal(whole.type, "message");
        assert.ok(Date.now() - start < 2000, `knocks "${keyText}": the answer came after ${Date.now() - start} ms`);
      }
    });
  }
});

for (const [name, client] of [
  ["bearer", new Anthropic({ baseURL: origin, authToken: key, apiKey: null, maxRetries: 0 })],
  ["x-api-key", new AnthropicByKey({ baseURL: origin, apiKey: key, maxRetries: 0 })],
]) {
  test(`the Anthropic client (${name}) answers whole and as its event stream`, async () => {
    const request = { model, max_tokens: 3, messages: [{ role: "user", content: "Say hi" }] };
    const whole = await client.messages.create(request);
    assert.equal(whole.type, "message");
    assert.match(whole.id, /^msg_msg_[0-9a-f]{16}$/);
    assert.ok(["end_turn", "max_tokens"].includes(whole.stop_reason));

    const events = [];
    const stream = client.messages.stream(request);
    stream.on("streamEvent", (event) => events.push(event.type));
    const final = await stream.finalMessage();
    assert.equal(final.role, "assistant");
    assert.deepEqual(events.slice(0, 2), ["message_start", "content_block_start"]);
    assert.deepEqual(events.slice(-3), ["content_block_stop", "message_delta", "message_stop"]);
    assert.ok(events.slice(2, -3).every((t) => t === "content_block_delta"));

    const Errors = name === "bearer" ? Anthropic : AnthropicByKey;
    await assert.rejects(client.messages.create({ ...request, model: "no-such-model" }), Errors.NotFoundError);
    const stranger = name === "bearer"
      ? new Anthropic({ baseURL: origin, authToken: "tlv-nothing", apiKey: null, maxRetries: 0 })
      : new AnthropicByKey({ baseURL: origin, apiKey: "tlv-nothing", maxRetries: 0 });
    await assert.rejects(stranger.messages.create(request), Errors.AuthenticationError);
  });
}
