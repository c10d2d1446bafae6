// node --test: what the diagnostics trace keeps, and what it never keeps.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage();
const d = await import("./diagnostics.js");

test("scrubbing takes out tokens, vendor keys, home folders and query strings", () => {
  for (const [input, want] of [
    ["Bearer abc.def-123_x", "[redacted]"],
    ["failed: bearer eyJhbGciOi.sig", "failed: [redacted]"],
    ["key sk-abcdefgh1234 rejected", "key [redacted] rejected"],
    ["ghp_abcdefgh12345678 bad", "[redacted] bad"],
    ["AIzaSyA1234567890abc here", "[redacted] here"],
    ["api_key=hunter2 next", "[redacted] next"],
    ["password: swordfish", "[redacted]"],
    ["Token=abc", "[redacted]"],
    ["open /home/ann/Documents/x.txt", "open [path]/Documents/x.txt"],
    ["/Users/bob/Documents/x.txt", "[path]/Documents/x.txt"],
    ["C:\\Users\\carol\\Desktop\\a.txt", "[path]\\Desktop\\a.txt"],
    ["GET http://127.0.0.1/x?user=ann&k=1 done", "GET http://127.0.0.1/x done"],
    ["(see /p?q=1)", "(see /p)"],
    ["a\n\tb   c", "a b c"],
    ["sk-short", "sk-short"],
  ]) {
    assert.equal(d.scrub(input), want, input);
  }
  assert.equal(d.scrub("x".repeat(200)).length, 140);
  assert.ok(d.scrub("x".repeat(200)).endsWith("…"));
});

test("error names", () => {
  for (const [error, want] of [
    [{ kind: "write_blocked" }, "write_blocked"],
    [{ code: "E_FAIL" }, "E_FAIL"],
    [{ kind: "has space", name: "TypeError" }, "TypeError"],
    [new Error("Bearer tok123 went wrong"), "[redacted] went wrong"],
    ["  ", "unknown"],
    [null, "unknown"],
    [42, "unknown"],
  ]) {
    assert.equal(d.errorName(error), want, JSON.stringify(error));
  }
});

test("entries are recorded only while on, bounded at 400, newest first", () => {
  d.setDiagnosticsOn(false);
  d.recordCall("settings_get", 3, "ok");
  d.recordView("chat");
  assert.equal(d.traceEntries().length, 0);
  d.setDiagnosticsOn(true);
  assert.equal(window.localStorage.getItem("tolvar.detailedDiagnostics"), "1");
  assert.deepEqual(d.traceEntries().map((e) => e.summary), ["detailed diagnostics enabled"]);
  d.recordCall("settings_set", 12.6, "err", { kind: "write_blocked" });
  d.recordCall("chat_send", 5, "err", "Bearer secret123 refused");
  d.recordView("settings/" + "x".repeat(80));
  d.recordError("error", new TypeError("bad"), "TypeError: bad\n    at draw (/home/ann/app.js:1:2)");
  const entries = d.traceEntries();
  assert.equal(entries[1].summary, "settings_set err 13ms err=write_blocked");
  assert.equal(entries[2].summary, "chat_send err 5ms err=[redacted] refused");
  assert.equal(entries[3].kind, "nav");
  assert.equal(entries[3].summary.length, "view=".length + 64);
  assert.ok(entries[3].summary.endsWith("…"));
  assert.equal(entries[4].summary, "error: TypeError | at draw ([path]/app.js:1:2)");
  assert.match(entries[0].ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  for (let i = 0; i < 400; i += 1) d.record("ipc", `call ${i}`);
  const after = d.traceEntries();
  assert.equal(after.length, 400);
  assert.equal(after[0].summary, "call 0");
  assert.match(d.traceLines()[0], / · IPC · call 399$/);
  d.setDiagnosticsOn(false);
  assert.equal(d.traceEntries().length, 0);
  assert.equal(window.localStorage.getItem("tolvar.detailedDiagnostics"), null);
});

test("the report: snapshot, trace while on, app log", () => {
  d.setDiagnosticsOn(false);
  const env = { navigator: { userAgent: "Mozilla/5.0 (X11; Linux x86_64)", platform: "Linux x86_64" }, window: { innerWidth: 1280, innerHeight: 800, devicePixelRatio: 1.5 }, deviceKind: "computer", language: "de" };
  const off = d.report([], { now: new Date(Date.UTC(2026, 0, 2, 7, 7, 9)), totalRamBytes: 16 * 1024 ** 3 }, env).split("\n");
  assert.deepEqual(off, [
    "=== Tolvar Diagnostic Snapshot ===",
    "Version: Public Beta 0.1.0",
    "Timestamp: 2026-01-02T07:07:09.000Z",
    "Platform: Linux (computer)",
    "Viewport: 1280x800 @1.5x",
    "Locale: de",
    "Active model: none (stopped)",
    "Memory: Device RAM 16.0 GB",
    "Detailed diagnostics: off",
    "",
    "=== App Log ===",
    "(no app log lines)",
  ]);
  d.setDiagnosticsOn(true);
  const on = d.report(["line one"], { version: "1.2.3", buildSha: "abc", activeModelId: "m1", engineStatus: "ready" }, env);
  assert.match(on, /Version: Public Beta 1\.2\.3 \(abc\)/);
  assert.match(on, /Active model: m1 \(ready\)/);
  assert.match(on, /=== Client Trace \(1 entries\) ===\n.* · DIAG · detailed diagnostics enabled\n\n=== App Log ===\nline one$/);
  d.setDiagnosticsOn(false);
});

test("the report file name", () => {
  assert.equal(d.reportFileName(new Date(Date.UTC(2026, 2, 4, 7, 7, 0))), "tolvar-diagnostics-20260304-070700.txt");
});
