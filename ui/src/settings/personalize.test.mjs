// node --test: the memory saving mode read from old and new keys and what
// each choice writes, the assistant name as stored, and the system's notice
// permission. The character record taken from the settings is the character
// store's own test.
import test from "node:test";
import assert from "node:assert/strict";
import { memoryMode, memoryModePatch, noticesBlockedBySystem } from "./personalize-rules.js";
import { cleanCustomName, displayName, nameToStore } from "../character/character-rules.js";

test("the saving mode comes from memorySaveMode, else from the older capture key", () => {
  for (const [settings, want] of [
    [{ memorySaveMode: "off", memoryCapture: "auto" }, "off"],
    [{ memorySaveMode: "auto" }, "auto"],
    [{ memoryCapture: "auto" }, "auto"],
    [{ memoryCapture: "ask" }, "ask"],
    [{ memorySaveMode: "sometimes", memoryCapture: "auto" }, "auto"],
    [{}, "ask"],
    [null, "ask"],
  ]) assert.equal(memoryMode(settings), want, JSON.stringify(settings));
  assert.deepEqual(memoryModePatch("off"), { memorySaveMode: "off" }, "off keeps the capture choice");
  assert.deepEqual(memoryModePatch("ask"), { memorySaveMode: "ask", memoryCapture: "ask" });
  assert.deepEqual(memoryModePatch("auto"), { memorySaveMode: "auto", memoryCapture: "auto" });
  assert.equal(memoryMode({ memoryCapture: "auto", ...memoryModePatch("off") }), "off");
});

test("a name is cleaned, cut to 32 characters, and none when it is the character's own", () => {
  const forty = "é".repeat(40);
  for (const [typed, chosen, want] of [
    ["  Sam  ", "pip", "Sam"],
    [forty, "pip", "é".repeat(32)],
    ["a\u0007b\nc", "nova", "abc"],
    ["     ", "pip", null],
    ["Nova", "nova", null],
    ["Nova", "milo", "Nova"],
    ["Tolvar", "custom", null],
    ["😀".repeat(33), "pip", "😀".repeat(32)],
  ]) assert.equal(nameToStore(typed, chosen), want, `${typed} / ${chosen}`);
  assert.equal(cleanCustomName(`${"a".repeat(31)} b`), "a".repeat(31), "a cut that ends on a space drops it");
  assert.equal(displayName("luma", null), "Luma");
  assert.equal(displayName("custom", "   "), "Tolvar");
});

test("notices are blocked unless the system grants them; a request is made only when it has not said", async () => {
  for (const [granted, answer, want, asked] of [
    [true, null, false, false],
    ["granted", null, false, false],
    ["denied", null, true, false],
    [false, "granted", false, true],
    [null, "denied", true, true],
    [false, "default", true, true],
    [new Error("no bridge"), null, true, false],
    [false, new Error("refused"), true, true],
  ]) {
    const calls = [];
    const plugin = async (cmd) => {
      calls.push(cmd);
      const value = cmd.endsWith("is_permission_granted") ? granted : answer;
      if (value instanceof Error) throw value;
      return value;
    };
    assert.equal(await noticesBlockedBySystem(plugin), want, `${granted} then ${answer}`);
    assert.equal(calls.includes("plugin:notification|request_permission"), asked, `${granted} then ${answer}`);
  }
});
