// node --test: the erase dialog's rules and machine with its backup first,
// and what the reset section reads from the start-up report.
import test from "node:test";
import assert from "node:assert/strict";
import { eraseAllowed, insideDataFolder, eraseSizeText, removeModelsLabel } from "./erase-rules.js";
import { createEraseStore } from "./erase-store.js";
import { fixFor, blockedMessage, engineSentence, detailsText, operationLine, whenText, custodyIssues } from "./reset-rules.js";
import { problems } from "./startup-reading.js";
import reset from "../strings/en/reset.js";
import { setLanguage } from "../strings/language.js";
import settings from "../strings/en/settings.js";

test("only the trimmed word ERASE allows the erase", () => {
  for (const [typed, want] of [[" ERASE ", true], ["ERASE", true], ["erase", false], ["ERASE.", false], ["", false], [null, false]]) {
    assert.equal(eraseAllowed(typed), want, String(typed));
  }
});

test("a backup inside the data folder is refused, whatever the slashes and the drive letter's case", () => {
  for (const [dest, data, want] of [
    ["/home/a/.local/share/tolvar", "/home/a/.local/share/tolvar", true],
    ["/home/a/.local/share/tolvar/", "/home/a/.local/share/tolvar", true],
    ["/home/a/.local/share/tolvar/exports", "/home/a/.local/share/tolvar/", true],
    ["/home/a/.local/share/tolvar-old", "/home/a/.local/share/tolvar", false],
    ["/home/a/Downloads", "/home/a/.local/share/tolvar", false],
    ["c:\\Users\\A\\Tolvar\\x", "C:/Users/A/Tolvar", true],
    ["/anything", "", false],
  ]) assert.equal(insideDataFolder(dest, data), want, `${dest} in ${data}`);
});

test("the models line counts the models and sizes them in powers of 1,024", async () => {
  assert.equal(eraseSizeText(512), "512 B");
  assert.equal(eraseSizeText(1536), "1.5 KB");
  assert.equal(eraseSizeText(4.5 * 1024 ** 3), "4.5 GB");
  assert.equal(eraseSizeText(12 * 1024 ** 3), "12 GB");
  assert.equal(removeModelsLabel([], reset), null);
  assert.equal(removeModelsLabel([{ size_bytes: 2 * 1024 ** 3 }], reset), "Also remove the downloaded model (2.0 GB)");
  assert.equal(removeModelsLabel([{ size_bytes: 1024 ** 3 }, { size_bytes: 1024 ** 3 }], reset), "Also remove the downloaded models (2 models, 2.0 GB)");
  // A projector beside the weights is removed with them, so it is counted as the model row counts it.
  assert.equal(removeModelsLabel([{ sizeBytes: 475 * 1024, totalSizeBytes: 596 * 1024 }], reset), "Also remove the downloaded model (596 KB)");
  // On a right-to-left page the size reads figure first, inside its brackets.
  const arabic = { ...reset, ...(await import("../strings/ar/reset.js")).default };
  await setLanguage("ar");
  try {
    assert.equal(removeModelsLabel([{ size_bytes: 475 * 1024 }], arabic), "إزالة النموذج المنزَّل أيضًا (\u2066475 KB\u2069)");
  } finally {
    await setLanguage("en");
  }
});

// A client that answers as the app would: each call is recorded, and the
// commands' answers come from `answers` (a function may throw).
function client({ answers = {}, downloads = "/home/a/Downloads", pick = null, data = "/home/a/.local/share/tolvar" } = {}) {
  const calls = [];
  const channels = [];
  return {
    calls, channels,
    async call(cmd, args) {
      calls.push([cmd, args]);
      const a = answers[cmd];
      return typeof a === "function" ? a(args) : a;
    },
    channel() { const c = { onmessage: null }; channels.push(c); return c; },
    downloadsFolder: async () => { if (downloads instanceof Error) throw downloads; return downloads; },
    pickFolder: async () => { if (pick instanceof Error) throw pick; return pick; },
    dataFolder: async () => data,
  };
}

const texts = () => reset;
const never = { set: () => 0, clear: () => {} };

test("the backup runs the everything export into the downloads folder with progress, then says where it went", async () => {
  let finish;
  const c = client({ answers: { backup_export: () => new Promise((r) => { finish = r; }) } });
  const s = createEraseStore(c, { texts, timers: never });
  s.open();
  const running = s.saveBackup();
  await new Promise((r) => setImmediate(r));
  assert.equal(s.backup.peek().phase, "working");
  assert.deepEqual(c.calls.at(-1)[0], "backup_export");
  assert.equal(c.calls.at(-1)[1].destination, "/home/a/Downloads");
  c.channels[0].onmessage({ done: 3, total: 7 });
  assert.deepEqual(s.backup.peek(), { phase: "working", done: 3, total: 7 });
  s.setTyped("ERASE");
  assert.equal(s.canErase(), false, "no erase while the backup runs");
  finish({ path: "/home/a/Downloads/tolvar-backup.zip", file_name: "tolvar-backup.zip" });
  await running;
  assert.deepEqual(s.backup.peek(), { phase: "saved", fileName: "tolvar-backup.zip", path: "/home/a/Downloads/tolvar-backup.zip" });
  assert.equal(s.canErase(), true);
});

test("the backup's folder: the picker without downloads, the data folder refused before any export, no folder back to idle", async () => {
  for (const [opts, want] of [
    [{ downloads: null, pick: "/home/a/.local/share/tolvar/sub" }, { phase: "error", message: reset.outsideData }],
    [{ downloads: "/home/a/.local/share/tolvar" }, { phase: "error", message: reset.outsideData }],
    [{ downloads: null, pick: null }, { phase: "idle" }],
    [{ downloads: new Error("no"), pick: new Error("no") }, { phase: "error", message: reset.folderFailed }],
    [{ data: "" }, { phase: "error", message: reset.folderFailed }],
  ]) {
    const c = client(opts);
    const s = createEraseStore(c, { texts, timers: never });
    s.open();
    await s.saveBackup();
    assert.deepEqual(s.backup.peek(), want, JSON.stringify(opts));
    assert.ok(!c.calls.some(([cmd]) => cmd === "backup_export"), "no export started");
  }
});

test("a cancelled backup goes back to idle; a failed one shows the export's sentence", async () => {
  let fail;
  const c = client({ answers: { backup_export: () => new Promise((_, no) => { fail = no; }) } });
  const s = createEraseStore(c, { texts, timers: never, errorText: (f) => `sentence for ${f.kind}` });
  s.open();
  const running = s.saveBackup();
  await new Promise((r) => setImmediate(r));
  await s.cancelBackup();
  assert.ok(c.calls.some(([cmd]) => cmd === "backup_export_cancel"));
  fail({ kind: "cancelled" });
  await running;
  assert.deepEqual(s.backup.peek(), { phase: "idle" });
  const again = s.saveBackup();
  await new Promise((r) => setImmediate(r));
  fail({ kind: "insufficient_space" });
  await again;
  assert.deepEqual(s.backup.peek(), { phase: "error", message: "sentence for insufficient_space" });
});

test("closing the dialog while the folder is being chosen drops the run before it exports", async () => {
  let choose;
  const c = client({ downloads: null });
  c.pickFolder = () => new Promise((r) => { choose = r; });
  const s = createEraseStore(c, { texts, timers: never });
  s.open();
  const running = s.saveBackup();
  await new Promise((r) => setImmediate(r));
  assert.equal(s.close(), true);
  choose("/home/a/Downloads");
  await running;
  assert.ok(!c.calls.some(([cmd]) => cmd === "backup_export"));
  assert.deepEqual(s.backup.peek(), { phase: "idle" });
});

test("erase: the app's answer decides; the deadline marks it failed, and a late answer still succeeds", async () => {
  const pending = [];
  const timers = { set: (fn, ms) => { pending.push({ fn, ms }); return pending.length; }, clear: () => {} };
  let answer;
  let erased = 0;
  let failed = 0;
  const c = client({ answers: { data_wipe: () => new Promise((ok, no) => { answer = { ok, no }; }) } });
  const s = createEraseStore(c, { texts, timers, onErased: () => { erased += 1; }, onFailed: () => { failed += 1; } });
  s.open();
  s.setTyped(" ERASE ");
  s.setRemoveModels(false);
  const running = s.erase();
  assert.deepEqual(c.calls.at(-1), ["data_wipe", { confirm: "ERASE", removeModels: false }]);
  assert.equal(s.sheet.peek().state, "working");
  assert.equal(s.close(), false, "no closing while working");
  pending[0].fn();
  assert.equal(pending[0].ms, 35000);
  assert.equal(s.sheet.peek().state, "failed");
  assert.equal(s.canErase(), false, "the last erase is still in flight");
  answer.ok(null);
  await running;
  assert.equal(erased, 1);
  assert.equal(failed, 0);

  const c2 = client({ answers: { data_wipe: () => { throw { kind: "storage_failure" }; } } });
  const s2 = createEraseStore(c2, { texts, timers: never, onErased: () => { erased += 1; }, onFailed: () => { failed += 1; } });
  s2.open();
  s2.setTyped("ERASE");
  assert.equal(await s2.erase(), false);
  assert.equal(s2.sheet.peek().state, "failed");
  assert.equal(s2.canErase(), true, "a refused erase can be tried again");
  assert.equal(failed, 1);
  assert.equal(erased, 1);
});

const ok = { starting: false, disk_space: { status: "sufficient" }, schema: { kind: "ok" }, interrupted_operations: { kind: "ok", operations: [] }, engine: { kind: "ok" } };

test("the fix follows the first problem", () => {
  const forget = { id: "1", operation_type: "forget", last_completed_step: "previewed", started_at: 0 };
  const two = { ...ok, interrupted_operations: { kind: "ok", operations: [forget] }, engine: { kind: "not_found" } };
  const list = problems(two, { t: settings.problems });
  assert.deepEqual(list.map((p) => p.kind), ["interrupted", "engine"]);
  assert.deepEqual(fixFor(list, two), { text: "Pick up the work that did not finish in Advanced.", link: { href: "#/settings/advanced", label: "Open Advanced" } });
  const engineOnly = { ...ok, engine: { kind: "not_found" } };
  assert.match(fixFor(problems(engineOnly, { t: settings.problems }), engineOnly).text, /missing or out of date/);
  const refused = { ...ok, engine: { kind: "stored_model_refused" } };
  assert.equal(fixFor(problems(refused, { t: settings.problems }), refused).link.href, "#/models");
  const timedOut = { ...ok, schema: { kind: "timed_out", after_secs: 30 } };
  assert.match(fixFor(problems(timedOut, { t: settings.problems }), timedOut).text, /took too long/);
  assert.equal(fixFor([], ok), null);
});

test("blocked sentences name the reason; a start timed out after 30 s reports 1 minute", () => {
  for (const [report, want] of [
    [{ ...ok, schema: { kind: "timed_out", after_secs: 30 } }, /after 1 minutes/],
    [{ ...ok, schema: { kind: "newer_than_supported", on_disk: 9, supported: 7 } }, /schema version 9; this build supports up to 7/],
    [{ ...ok, schema: null, disk_space: { status: "insufficient", required_bytes: 1.5 * 1024 ** 2, available_bytes: 1 } }, /about 2 MB free .*about 1 MB available/],
    [{ ...ok, schema: { kind: "open_failed", code: "at_rest_key_needs_prompt" } }, /^the gate's text$/],
    [{ ...ok, already_running: true }, /already open/],
  ]) assert.match(blockedMessage(report, "the gate's text"), want);
});

test("engine sentences: a bundled model's detail is tidied, an installed version ends with a full stop", () => {
  assert.match(engineSentence({ kind: "bundled_model_failed", detail: "  the  file was\nshort " }).text, /didn't install\. The file was short\. Restarting/);
  assert.match(engineSentence({ kind: "version_mismatch", installed: "engine 2.1" }).text, /What is installed: Engine 2\.1\. Memory/);
  assert.equal(engineSentence({ kind: "no_model_selected" }).link.href, "#/models");
  assert.equal(engineSentence({ kind: "ok" }).text, "The model engine is installed and matches this build.");
});

test("the details text is six lines naming the failure and the missing part", () => {
  const text = detailsText({ ...ok, schema: { kind: "open_failed", code: "at_rest_no_keychain" } }, { version: "1.2.0", platform: "Linux x86_64" });
  assert.deepEqual(text.split("\n"), [
    "Tolvar 1.2.0 on Linux x86_64",
    "Tolvar could not open your data.",
    "Free space: checked",
    "Data opened: no",
    "Failure: at_rest_no_keychain",
    "Missing part: the keystore",
  ]);
  assert.match(detailsText({ schema: { kind: "timed_out", after_secs: 90 } }, {}), /^Tolvar version-not-read on .*\nThe start did not finish after 90 seconds\.\nFree space: not read/);
});

test("interrupted operations read their kind or document name, when, and the step", () => {
  const now = new Date(2026, 11, 28, 16, 0);
  assert.equal(whenText(new Date(2026, 11, 28, 9, 5).getTime() / 1000, now), "today at 9:05");
  assert.equal(whenText(new Date(2026, 11, 27, 23, 59).getTime(), now), "yesterday at 23:59");
  assert.equal(whenText(new Date(2026, 2, 3, 8, 0).getTime(), now), "3 Mar at 8:00");
  assert.equal(whenText(new Date(2025, 2, 3, 8, 0).getTime(), now), "3 Mar 2025 at 8:00");
  const at = new Date(2026, 11, 28, 9, 5).getTime();
  assert.equal(operationLine({ operation_type: "extraction_run", entity_name: "Lease.pdf", last_completed_step: "started", started_at: at }, now),
    "Tolvar found “Lease.pdf” from today at 9:05 (where it got to: reading started, not finished).");
  assert.equal(operationLine({ operation_type: "export", last_completed_step: "odd_step", started_at: at }, now),
    "Tolvar found an export from today at 9:05 (where it got to: odd_step).");
  assert.equal(operationLine({ operation_type: "extraction_run", entity_name: "chat message 4", last_completed_step: "copying", started_at: at }, now),
    "Tolvar found a document being read from today at 9:05 (where it got to: copying the document in).");
  assert.deepEqual(custodyIssues({ applicable: true, encryption_on: true, screen_lock_ok: false, backup_excluded: false }), ["screen-lock", "backup-exclusion"]);
  assert.deepEqual(custodyIssues({ applicable: false }), []);
});
