// The scripted mode of test builds: written replies stream through the reply
// parser in order, tool-call blocks arrive as tool calls, each body is kept,
// the count goes on after a restart, and a request past the script is refused.
// Without the variable the engine samples, as every other engine test shows.

import assert from "node:assert/strict";
import { appendFileSync, existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { chatStream, collect, commentedJpeg, readyEngine, tempDir, writeModel, writeVisionModel } from "./helpers.js";

let tmp, model, script;
const TOOLS = [{ type: "function", function: { name: "current_time", parameters: { type: "object", properties: {} } } }];
const ask = (text, extra = {}) => ({ model: "tiny", messages: [{ role: "user", content: text }], tools: TOOLS, ...extra });

before(() => {
  tmp = tempDir();
  model = writeModel(tmp.dir, "chat");
  script = path.join(tmp.dir, "script.txt");
  writeFileSync(script, [
    "Let me look.<tool_call>{\"name\": \"current_time\", \"arguments\": {}}</tool_call>",
    "---reply---",
    "<think>some thought</think>\n\nIt is noon. ☀️ Done",
    "---reply---",
    "",
  ].join("\n"));
});
after(() => tmp.remove());

test("replies follow the script, calls arrive as calls, bodies are kept across restarts", async () => {
  let e = await readyEngine({ model, env: { TOLVAR_ENGINE_SCRIPT: script } });
  try {
    const first = collect((await chatStream(e.target, e.key, ask("what time is it?"))).chunks);
    assert.equal(first.content, "Let me look.");
    assert.equal(first.finish, "tool_calls");
    assert.deepEqual(first.toolCalls.map((c) => [c.function.name, c.function.arguments]), [["current_time", "{}"]]);

    const second = collect((await chatStream(e.target, e.key, ask("and now?", { stop: ["Done"] }))).chunks);
    assert.equal(second.reasoning, "some thought");
    assert.equal(second.content, "It is noon. ☀️ ");
    assert.equal(second.finish, "stop");

    const past = await chatStream(e.target, e.key, ask("more?"));
    assert.equal(past.status, 400);
    assert.match(past.raw, /the engine script has no reply 3 \(it holds 2\)/);
  } finally {
    await e.stop();
  }

  // A reply appended later is served by the next engine, which counts on.
  appendFileSync(script, "Never sent: request 3 was past the script.\n---reply---\nAfter the restart.");
  e = await readyEngine({ model, env: { TOLVAR_ENGINE_SCRIPT: script } });
  try {
    const fourth = collect((await chatStream(e.target, e.key, ask("again"))).chunks);
    assert.equal(fourth.content, "After the restart.");
  } finally {
    await e.stop();
  }
  const kept = readdirSync(`${script}.requests`).sort();
  assert.deepEqual(kept, ["0001.json", "0002.json", "0003.json", "0004.json"]);
  const body = JSON.parse(readFileSync(path.join(`${script}.requests`, "0002.json"), "utf8"));
  assert.deepEqual(body.messages, [{ role: "user", content: "and now?" }]);
  assert.deepEqual(body.tools, TOOLS);
});

test("a held reply stops at its hold line until the file appears, then goes on", async () => {
  const held = path.join(tmp.dir, "held.txt");
  const go = path.join(tmp.dir, "go");
  writeFileSync(held, `<think>first a thought</think>\n---hold ${go}---\nThe answer.`);
  const e = await readyEngine({ model, env: { TOLVAR_ENGINE_SCRIPT: held } });
  try {
    // The file comes a little after the thought: an answer that did not
    // hold would arrive before it.
    let early = false, thought = false;
    const { chunks } = await chatStream(e.target, e.key, ask("hold on"), {
      onChunk: (chunk, all) => {
        if (chunk.choices?.[0]?.delta?.content && !existsSync(go)) early = true;
        if (!thought && collect(all).reasoning === "first a thought") {
          thought = true;
          setTimeout(() => writeFileSync(go, "go"), 200);
        }
      },
    });
    assert.ok(thought, "the thought came before the hold");
    assert.equal(early, false, "no answer before the file");
    const reply = collect(chunks);
    assert.deepEqual([reply.reasoning, reply.content, reply.finish], ["first a thought", "The answer.", "stop"]);
  } finally {
    await e.stop();
  }
});

test("a body large enough to be read on its own thread is kept with its pictures as they were sent", async () => {
  const { model: vision, mmproj } = writeVisionModel(tmp.dir);
  const pictures = path.join(tmp.dir, "pictures.txt");
  writeFileSync(pictures, "A picture.");
  const url = `data:image/jpeg;base64,${commentedJpeg(2_000_000).toString("base64")}`;
  const e = await readyEngine({ model: vision, extra: ["--mmproj", mmproj], env: { TOLVAR_ENGINE_SCRIPT: pictures } });
  try {
    const body = { messages: [{ role: "user", content: [{ type: "image_url", image_url: { url } }, { type: "text", text: "What is it?" }] }] };
    const r = await chatStream(e.target, e.key, body);
    assert.equal(collect(r.chunks).content, "A picture.", r.raw.slice(0, 300));
  } finally {
    await e.stop();
  }
  const kept = JSON.parse(readFileSync(path.join(`${pictures}.requests`, "0001.json"), "utf8"));
  const keptUrl = kept.messages[0].content[0].image_url?.url;
  assert.ok(keptUrl === url, `the kept picture: ${JSON.stringify(kept.messages[0].content[0]).slice(0, 200)}`);
});
