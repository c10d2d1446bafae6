// node --test: the local server's port rule and failure sentences, and how
// the app log reads on the page (units, collapsed runs).
import test from "node:test";
import assert from "node:assert/strict";
import { portFrom, storedPort, startFailure, stopFailure, baseAddress, displayLine, displayLines, lineKey, fileName } from "./developer-rules.js";
import t from "../strings/en/developer.js";

test("a port is digits from 1024 to 65535", () => {
  for (const [typed, want] of [
    ["1337", 1337], ["01337", 1337], [" 8080 ", 8080], ["1024", 1024], ["65535", 65535],
    ["80", null], ["1023", null], ["70000", null], ["65536", null], ["", null], ["12ab", null], ["-2000", null], ["1e4", null], ["3000.5", null],
  ]) assert.equal(portFrom(typed), want, typed);
  assert.equal(storedPort({ localServer: { enabled: true, port: 4000 } }), 4000);
  assert.equal(storedPort({}), 1337);
  assert.equal(storedPort({ localServer: { port: 80 } }), 1337);
});

test("start and stop failures read as the person's sentence", () => {
  assert.equal(startFailure("another app is already using port 4000. Choose another port and try again.", 4000, t),
    "Could not start: another app is already using port 4000. Choose another port and try again.");
  assert.equal(startFailure("Address Already In Use", 5000, t), "Could not start: another app is already using port 5000. Choose another port and try again.");
  assert.equal(startFailure("Could not start: the app is being erased", 1337, t), "Could not start: the app is being erased");
  assert.equal(startFailure("no engine", 1337, t), "Could not start sharing with local apps: no engine");
  assert.equal(stopFailure("", t), "Could not stop sharing with local apps: the listener did not close. It stops when Tolvar closes.");
  assert.equal(stopFailure("busy", t), "Could not stop sharing with local apps: busy. It stops when Tolvar closes.");
});

test("the base address drops /v1, else is built from the port", () => {
  assert.equal(baseAddress({ address: "http://127.0.0.1:4000/v1" }, 1337), "http://127.0.0.1:4000");
  assert.equal(baseAddress({ address: null, port: 4100 }, 1337), "http://127.0.0.1:4100");
  assert.equal(baseAddress(null, 1337), "http://127.0.0.1:1337");
});

test("log lines: build unknown removed, large byte counts in MB or GB", () => {
  for (const [line, want] of [
    ["2026-12-28 05:00:00 · Build · Tolvar 0.1.0 build unknown started", "2026-12-28 05:00:00 · Build · Tolvar 0.1.0 started"],
    ["x · Build · BUILD UNKNOWN", "x · Build ·"],
    ["needs 52428800 bytes", "needs 52 MB"],
    ["needs 1048576 byte", "needs 1 MB"],
    ["needs 999999 bytes", "needs 999999 bytes"],
    ["12345678901 available", "12.3 GB available"],
    ["2000000000 bytes and 2000000000 available", "2 GB and 2 GB available"],
  ]) assert.equal(displayLine(line), want, line);
});

test("runs of the same Gate or memory-guard line collapse with their count", () => {
  const gate = (time, what) => `2026-12-28 05:00:0${time} · Gate · ${what}`;
  assert.deepEqual(displayLines([gate(3, "hub search allowed"), gate(2, "hub search allowed"), gate(1, "hub search allowed"), gate(0, "download denied")]),
    ["2026-12-28 05:00:03 · Gate · hub search allowed (×3)", "2026-12-28 05:00:00 · Gate · download denied"]);
  // Other lines never collapse, and a different line breaks a run.
  const engine = "2026-12-28 05:00:00 · Engine · The engine started.";
  assert.deepEqual(displayLines([engine, engine, gate(1, "a"), engine, gate(1, "a")]), [engine, engine, gate(1, "a"), engine, gate(1, "a")]);
  const guard = (avail) => `2026-12-28 05:00:00 · Engine · memory-guard: Tight for a load needing 4000000000 bytes, ${avail} available, band 500000000 bytes (budget)`;
  const lines = displayLines([guard(5000000000), guard(5100000000)]);
  assert.deepEqual(lines, ["2026-12-28 05:00:00 · Engine · memory-guard: Tight for a load needing 4 GB, 5 GB available, band 500 MB (budget) (×2)"]);
  assert.equal(lineKey(displayLine(guard(5000000000))), "Engine · memory-guard: Tight for a load needing 4 GB");
  assert.equal(lineKey(engine), null);
  assert.deepEqual(displayLines([]), []);
});

test("the saved file's name is the path's last part", () => {
  assert.equal(fileName("/home/ann/picks/tolvar-log.txt"), "tolvar-log.txt");
  assert.equal(fileName("tolvar-log.txt"), "tolvar-log.txt");
});
