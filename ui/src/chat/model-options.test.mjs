// node --test: the picker's rows for this device's models and the pill's state.
import test from "node:test";
import assert from "node:assert/strict";
import { localOptions, modelState, quantOfId, shortName } from "./model-options.js";
import t from "../strings/en/chat-bar.js";

test("two models stored under one name are told apart", () => {
  const models = [
    { id: "hf--bartowski--Qwen3-4B-GGUF--Qwen3-4B-Q4_K_M.gguf", name: "qwen3-4b", displayName: "Qwen3 4B", fit: "fits", sizeBytes: 2.5e9, speed: "fast" },
    { id: "hf--bartowski--Qwen3-4B-GGUF--Qwen3-4B-Q8_0.gguf", name: "qwen3-4b", displayName: "Qwen3 4B", fit: "tight", sizeBytes: 4.3e9 },
    { id: "local-0123abcd", name: "notes model", displayName: "Notes Model", detail: "GGUF · from my disk", runsHere: false },
    { id: "solo", name: "solo", isDefault: true },
  ];
  const rows = localOptions(models, t, { defaultId: "solo", defaultName: "solo" });
  assert.deepEqual(rows.map((r) => r.label), [
    "Default model", "Qwen3 4B · Q4_K_M", "Qwen3 4B · Q8_0 (tight fit)", "Notes Model (doesn't run yet)", "solo",
  ]);
  assert.deepEqual(rows.map((r) => r.disabled), [false, false, false, true, false]);
  assert.equal(rows[1].meta, " · 2.3 GB · Fast");
  assert.equal(rows[4].meta, " · Default");
  assert.equal(localOptions([], t)[0].label, "No model installed");
});

test("the pill's state and name", () => {
  assert.equal(modelState("a", { type: "ready", model: "a" }), "loaded");
  assert.equal(modelState("a", { type: "ready", model: "b" }), "notLoaded");
  assert.equal(modelState("a", { type: "starting", model: "a" }), "notLoaded");
  assert.equal(modelState("", { type: "ready", model: "a" }), "none");
  assert.equal(modelState("cloud:lab/echo-model", { type: "ready", model: "a" }), "none", "a server's model is not loaded here");
  assert.equal(modelState("link:desk/tiny", { type: "stopped" }), "none");
  assert.equal(quantOfId("hf--x--y--model-IQ4_XS.GGUF"), "IQ4_XS");
  assert.equal(quantOfId("local-1"), "");
  assert.equal(shortName("Gemini Nano (built in)"), "Gemini Nano");
});
