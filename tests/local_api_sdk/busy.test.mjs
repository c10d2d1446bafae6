// The local API as the published client libraries meet it while it is full:
// the test that starts this holds four answers in flight.
import { test } from "node:test";
import assert from "node:assert/strict";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";

const port = Number(process.env.LOCAL_API_PORT);
const key = process.env.LOCAL_API_KEY;
const model = process.env.LOCAL_API_MODEL;
const origin = `http://127.0.0.1:${port}`;
const busyText = "Tolvar is busy with another answer. Try again shortly.";

test("both clients read a full server's busy refusal", async () => {
  const openai = new OpenAI({ baseURL: `${origin}/v1`, apiKey: key, maxRetries: 0 });
  await assert.rejects(openai.models.list(), (e) => e.status === 503 && e.message.includes(busyText));
  const anthropic = new Anthropic({ baseURL: origin, authToken: key, apiKey: null, maxRetries: 0 });
  await assert.rejects(
    anthropic.messages.create({ model, max_tokens: 3, messages: [{ role: "user", content: "Say hi" }] }),
    (e) => e.status === 503 && e.message.includes(busyText));
});
