// node --test: the chat settings' checks and the params a save sends.
import test from "node:test";
import assert from "node:assert/strict";
import { FIELDS, fieldError, validate, paramsOf, valuesOf, hasOwnSettings } from "./chat-settings.js";

const field = (key) => FIELDS.find((f) => f.key === key);

test("each field takes plain numbers in its range only", () => {
  const cases = [
    ["temperature", "", true], ["temperature", "0", true], ["temperature", "5", true], ["temperature", "5.01", false],
    ["temperature", "-1", false], ["temperature", "1e0", false], ["temperature", "+1", false], ["temperature", ".5", false],
    ["topP", "1", true], ["topP", "1.0001", false], ["topP", "0.95", true],
    ["maxTokens", "1", true], ["maxTokens", "0", false], ["maxTokens", "1.5", false], ["maxTokens", "100000", true], ["maxTokens", "2,048", false],
  ];
  for (const [key, text, ok] of cases) assert.equal(fieldError(field(key), text) === null, ok, `${key} ${JSON.stringify(text)}`);
});

test("a save sends the numbers of the filled fields and nothing while one is wrong", () => {
  assert.deepEqual(validate({ temperature: "6", topP: "2", maxTokens: "0" }), { temperature: "temperature", topP: "topP", maxTokens: "maxTokens" });
  assert.deepEqual(paramsOf({ temperature: " 0.3 ", topP: "", maxTokens: "512" }), { temperature: 0.3, maxTokens: 512 });
  assert.deepEqual(valuesOf({ temperature: 0.3, topP: null, maxTokens: 512, topK: 4 }), { temperature: "0.3", topP: "", maxTokens: "512" });
  assert.equal(hasOwnSettings({ temperature: null, topP: null, maxTokens: null }), false);
  assert.equal(hasOwnSettings({ maxTokens: 1 }), true);
});
