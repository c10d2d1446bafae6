// node --test: the words of a turn's short lines: where a reply was
// written, the document wait and the on-device details.
import test from "node:test";
import assert from "node:assert/strict";

import { documentWaitLine, houseLines, switchName } from "./turn-words.js";
import { hudView, liveFacts, modelFacts, ramHudView } from "./telemetry.js";

const devices = [{ key: "k1", name: "Study PC", kind: "computer" }, { key: "k2", name: "Pixel", kind: "phone" }];
const reply = (extra) => ({ role: "assistant", content: "Hi", modelRef: { provider: "local", model: "tiny" }, notice: null, ...extra });

test("who answered and why here", () => {
  const cases = [
    ["a local reply with paired devices names this device", reply(), ["answered-by:answered by Home laptop"]],
    ["a linked reply names its device", reply({ modelRef: { provider: "link:k1", model: "big" } }), ["answered-by:answered by Study PC"]],
    ["a linked reply of a device no longer paired names none", reply({ modelRef: { provider: "link:gone", model: "big" } }), []],
    ["an empty reply names none", reply({ content: "" }), []],
    ["asleep with a name", reply({ notice: { kind: "house_asleep", text: "Study PC" } }),
      ["house-asleep:Study PC is asleep. This reply is from this device.", "answered-by:answered by Home laptop"]],
    ["asleep with several tied", reply({ notice: { kind: "house_asleep", text: "" } }),
      ["house-asleep:Your other devices are asleep. This reply is from this device.", "answered-by:answered by Home laptop"]],
    ["offline", reply({ notice: { kind: "web_offline", text: "" } }),
      ["web-offline:You are offline, so the web cannot be searched.", "answered-by:answered by Home laptop"]],
  ];
  for (const [name, m, want] of cases) {
    assert.deepEqual(houseLines(m, { devices, thisName: "Home laptop" }).map((l) => `${l.id}:${l.text}`), want, name);
  }
  assert.deepEqual(houseLines(reply(), { devices: [], thisName: "Home laptop" }), [], "nothing paired: no answered-by line");
});

test("the name a model change shows", () => {
  const local = (id) => `Model ${id}`;
  assert.equal(switchName({ provider: "local", model: "tiny" }, local, devices), "Model tiny");
  assert.equal(switchName({ provider: "link:k2", model: "gemma" }, local, devices), "My phone · gemma");
  assert.equal(switchName({ provider: "link:unknown", model: "gemma" }, local, devices), "My computer · gemma");
  assert.equal(switchName({ provider: "cloud:s1", model: "m", label: "Work server" }, local, devices), "Work server · m");
});

test("the document wait line", () => {
  const cases = [
    [1999, null, 0, null],
    [2000, null, 0, "Finishing the document first."],
    [5000, { part: 0, of: 4 }, 3000, "Finishing the document first."],
    [5000, { part: 2, of: 4 }, 3000, "Finishing the document first, about 2 s."],
    [5000, { part: 3, of: 4 }, 300, "Finishing the document first, about 1 s."],
    [5000, { part: 1, of: 4 }, 3_600_000, "Finishing the document first, about 600 s."],
  ];
  for (const [elapsed, progress, reading, want] of cases) assert.equal(documentWaitLine(elapsed, progress, reading), want, `${elapsed} ${JSON.stringify(progress)}`);
});

test("the on-device details", () => {
  const GiB = 1024 ** 3;
  const full = hudView({ tps: 123.4, ttftMs: 45, completion: 42, prompt: 120, loadMs: 1500, sizeBytes: 2 * GiB, usableRam: 8 * GiB, tight: false });
  assert.equal(full.speed, "123 tok/s");
  assert.deepEqual(full.rest, ["45 ms TTFT", "42 tokens", "120 prompt", "1.5 s load"]);
  assert.equal(full.memory, "2 GB / 8 GB RAM");
  assert.deepEqual(full.meter, { percent: 25, label: "Active memory footprint: 2 GB of 8 GB usable RAM", tight: false });
  assert.equal(full.collapsed, "123 tok/s");
  // A tiny model still shows on the meter; only the first known fact when collapsed.
  const small = hudView({ ttftMs: 250, sizeBytes: 1024 * 1024, usableRam: 16 * GiB });
  assert.equal(small.meter.percent, 1);
  assert.equal(small.collapsed, "0.3 s TTFT");
  assert.equal(hudView({ usableRam: 16 * GiB }).any, false, "a finished reply with no timings shows nothing");
  assert.equal(hudView({}).collapsed, "Live");
  // Measured on the page until the usage event: at least 2 chunks and 200 ms.
  assert.equal(liveFacts(null, { firstTokenAt: 1000, chunks: 1, firstOutputMs: 80 }, 2000).tps, null);
  assert.equal(liveFacts(null, { firstTokenAt: 1000, chunks: 5, firstOutputMs: 80 }, 1100).tps, null);
  assert.deepEqual(liveFacts(null, { firstTokenAt: 1000, chunks: 5, firstOutputMs: 80 }, 1500),
    { tps: 10, ttftMs: 80, completion: 5, prompt: null, loadMs: null });
  assert.equal(liveFacts({ tps: 30, ttftMs: 10, completion: 9, prompt: 3, loadMs: 7 }, { firstTokenAt: 1000, chunks: 5, firstOutputMs: 80 }, 1500).tps, 30);
  // The model's size and tightness: the reply's model, else the engine's.
  const installed = [{ id: "a", sizeBytes: 100, fit: "fits" }, { id: "b", sizeBytes: 50, totalSizeBytes: 70, fit: "tooBig" }];
  assert.deepEqual(modelFacts("a", installed, { type: "ready", model: "b" }), { sizeBytes: 100, tight: false });
  assert.deepEqual(modelFacts(null, installed, { type: "starting", model: "b" }), { sizeBytes: 70, tight: true });
  assert.deepEqual(modelFacts("a", installed, { type: "ready", model: "a", memoryTight: true }), { sizeBytes: 100, tight: true });
});

test("the Models library's memory line picks the loaded model, else the default, else the first", () => {
  const GiB = 1024 ** 3;
  const installed = [{ id: "a", name: "Alpha", sizeBytes: 2 * GiB, fit: "fits" }, { id: "b", name: "Beta", sizeBytes: 6 * GiB, fit: "tight" }];
  const nameOf = (m) => m.name;
  const view = (engine, defaultModel, usableRam = 8 * GiB, list = installed) => ramHudView({ installed: list, engine, defaultModel, usableRam, nameOf });
  const loaded = view({ type: "ready", model: "a" }, "b");
  assert.deepEqual([loaded.line, loaded.loaded, loaded.percent, loaded.percentText, loaded.tight],
    ["Alpha · 2 GB / 8 GB usable RAM (loaded)", true, 25, "25%", false]);
  assert.deepEqual([view({ type: "stopped" }, "b").line, view({ type: "stopped" }, "b").tight], ["Beta · 6 GB / 8 GB usable RAM", true]);
  assert.equal(view({ type: "stopped" }, null).line, "Alpha · 2 GB / 8 GB usable RAM");
  assert.equal(view({ type: "stopped" }, null, 0), null, "no usable memory known");
  assert.equal(view({ type: "stopped" }, null, 8 * GiB, [{ id: "c", name: "C", sizeBytes: 0 }]), null, "no size known");
  assert.equal(view({ type: "stopped" }, null, 8 * GiB, []), null);
});
