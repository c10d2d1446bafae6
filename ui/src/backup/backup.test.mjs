// node --test: the backup section's three machines against a scripted
// client (late answers, cancels, progress, the cloud check) and its
// sentences (sizes, counts, errors).
import test from "node:test";
import assert from "node:assert/strict";
import t from "../strings/en/backup.js";
import { createBackupStore } from "./backup-store.js";
import {
  sizeText, lastName, memoryCountsLine, memoryFormatLine, everythingCountsLine, restoreLines, backupFileName,
  memoryErrorText, everythingErrorText, exportRetries, restoreErrorText, restoreOffer, repairedLines, storeOpen, exportInterrupted,
} from "./backup-rules.js";
import { LANGS } from "../strings/i18n.js";

// Each command answers with a promise the test settles by hand.
function client({ picks = [] } = {}) {
  const calls = [];
  const pending = [];
  const channels = [];
  return {
    calls, pending, channels,
    call: (cmd, args) => {
      calls.push([cmd, args]);
      return new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
    },
    channel: () => {
      const c = { onmessage: null, send: (m) => c.onmessage?.(m) };
      channels.push(c);
      return c;
    },
    pick: async (options) => {
      calls.push(["pick", options]);
      return picks.shift() ?? null;
    },
    next: (cmd) => {
      const i = pending.findIndex((p) => p.cmd === cmd);
      assert.ok(i >= 0, `no pending ${cmd}`);
      return pending.splice(i, 1)[0];
    },
  };
}
const tick = () => new Promise((r) => setImmediate(r));

// Timers the test fires by hand: fire() runs those still set.
function manualTimers() {
  const set = new Map();
  let id = 0;
  return {
    setTimer: (fn) => { set.set(++id, fn); return id; },
    clearTimer: (at) => set.delete(at),
    pending: () => set.size,
    fire: () => { const due = [...set.values()]; set.clear(); due.forEach((fn) => fn()); },
  };
}

test("sizes, names and count lines", () => {
  for (const [bytes, want] of [[0, "0 bytes"], [1023, "1023 bytes"], [1024, "1 KB"], [1536, "1.5 KB"], [2097152, "2 MB"], [1073741824 * 3.25, "3.3 GB"]]) {
    assert.equal(sizeText(bytes, t), want, String(bytes));
  }
  assert.equal(lastName("/home/a/Backups//"), "Backups");
  assert.equal(backupFileName("C:\\Users\\a\\my%20backup.zip"), "my backup.zip");
  assert.equal(backupFileName("/tmp/100%.zip"), "100%.zip");
  assert.equal(memoryCountsLine({ memories: 1, versions: 2, documents: 0, commitments: 1 }, "full", t), "1 memory, 2 versions, 0 documents, 1 commitment.");
  assert.equal(memoryCountsLine({ memories: 3, versions: 9, documents: 4, commitments: 0 }, "markdown", t), "3 memories, 0 commitments.");
  assert.equal(memoryCountsLine({ memories: 0, versions: 0, documents: 0, commitments: 0 }, "full", t), "Your export is empty but valid.");
  assert.equal(memoryFormatLine("full", t), "Tolvar export, format version 1.");
  assert.equal(memoryFormatLine("markdown", t), "Markdown folder, format markdown-1.");
  assert.equal(everythingCountsLine({ memories: 2, chats: 1, commitments: 0, documents: 1 }, t), "2 memories, 1 chat, 0 commitments, 1 document.");
  assert.equal(everythingCountsLine({}, t), "Your file is empty but valid.");
  assert.deepEqual(restoreLines({ chats: 1, memories: 0, messages: 4, skipped_existing: 3 }, t),
    { main: "Restored 1 chat on this device.", skipped: "3 items in this backup were already on this device and were kept as they are.", passedOver: null });
  assert.deepEqual(restoreLines({ chats: 2, memories: 1, schedules: 1, skipped_existing: 0 }, t),
    { main: "Restored 2 chats, 1 memory, 1 schedule on this device.", skipped: null, passedOver: null });
  assert.deepEqual(restoreLines({ messages: 5, people: 2, skipped_existing: 7 }, t),
    { main: "Everything in this backup is already on this device.", skipped: "7 items in this backup were already on this device and were kept as they are.", passedOver: null });
  assert.equal(restoreLines({ chats: 1, skipped_existing: 1 }, t).skipped, "1 item in this backup was already on this device and was kept as it is.");
  // Each part left out is worded from its keys; a kind or reason this page
  // does not know still says a part was left out; the rest past the named are counted.
  const items = [
    { kind: "file", name: "notes.txt", why: "unknown" },
    { kind: "thread", name: "t-1", why: "removed" },
    { kind: "later_kind", name: "x", why: "later_why" },
  ];
  assert.deepEqual(restoreLines({ chats: 1, passed_over: ["the core's own words"], passed_over_items: items, passed_over_more: 2 }, t).passedOver,
    { line: "5 parts of this backup were not restored: this version of Tolvar does not read them, or would not save them:",
      rows: [
        { key: "0 file notes.txt", kind: "File", name: "notes.txt", why: "this version of Tolvar does not read it" },
        { key: "1 thread t-1", kind: "Chat", name: "t-1", why: "it was removed on this device after the backup was made" },
        { key: "2 later_kind x", kind: "Item", name: "x", why: "it was left out" },
      ],
      more: "and 2 more" });
  assert.equal(restoreLines({ chats: 1, passed_over: [], passed_over_items: [], passed_over_more: 0 }, t).passedOver, null);
});

test("error sentences of each card", () => {
  const storage = (detail) => ({ kind: "storage_failure", detail });
  const memory = [
    [{ kind: "insufficient_space" }, t.noSpace],
    [{ kind: "space_unverified" }, t.spaceUnverified],
    [storage("Permission denied (os error 13)"), t.cannotWrite],
    [storage("Os { code: 30, kind: ReadOnlyFilesystem }"), t.cannotWrite],
    [storage("the folder is gone"), "Nothing was saved: the folder is gone"],
    [{ kind: "write_blocked", reason: "storage protection is not verified" }, "Nothing was saved: storage protection is not verified."],
    [{ kind: "store_unavailable" }, t.storeUnavailable],
    [{ kind: "cancelled" }, "The export was cancelled. Nothing was saved."],
    ["command not found", t.unexpected],
    [{ kind: "engine_failure" }, t.unexpected],
  ];
  for (const [e, want] of memory) assert.equal(memoryErrorText(e, t), want, JSON.stringify(e));
  assert.equal(everythingErrorText(storage("the export is larger than 4 GB"), t), t.everything.tooLarge);
  assert.equal(everythingErrorText(storage("Tolvar could not write to that folder. Pick another folder and try again."), t),
    "Nothing was saved: a storage error occurred (Tolvar could not write to that folder. Pick another folder and try again.).");
  assert.equal(everythingErrorText({ kind: "insufficient_space" }, t), t.noSpace);
  assert.equal(restoreErrorText(storage("this file is not a Tolvar backup archive."), t), "Nothing was restored: this file is not a Tolvar backup archive.");
  assert.equal(restoreErrorText({ kind: "write_blocked", reason: "paused" }, t), "Nothing was restored: paused.");
  assert.equal(restoreErrorText({ kind: "store_unavailable" }, t), t.restore.storeUnavailable);
  assert.equal(restoreErrorText(null, t), t.restore.unexpected);
});

test("the start-up report: store open and an interrupted export", () => {
  assert.equal(storeOpen(null), true);
  assert.equal(storeOpen({ starting: true }), true);
  assert.equal(storeOpen({ schema: { kind: "ok" } }), true);
  assert.equal(storeOpen({ schema: { kind: "open_failed", code: "x" } }), false);
  const ops = (list) => ({ interrupted_operations: { kind: "ok", operations: list } });
  assert.equal(exportInterrupted(ops([{ operation_type: "export", last_completed_step: "writing" }])), true);
  assert.equal(exportInterrupted(ops([{ operation_type: "export", last_completed_step: "done" }, { operation_type: "forget", last_completed_step: "writing" }])), false);
  assert.equal(exportInterrupted({ interrupted_operations: { kind: "read_failed" } }), false);
});

test("memory export: only the last cloud check lands; warned, anyway, export, success, done", async () => {
  const c = client({ picks: ["/home/a/Dropbox"] });
  const s = createBackupStore(c, { texts: () => t });
  s.setMemoryFolder("/home/a/first");
  s.setMemoryFolder("/home/a/second");
  assert.equal(s.memoryChecking.value, true);
  assert.equal(s.canStartMemory(), false);
  // The later check answers first; the first one's late "synced" is ignored.
  c.pending.splice(1, 1)[0].resolve(false);
  await tick();
  assert.equal(s.memoryChecking.value, false);
  c.pending.splice(0, 1)[0].resolve(true);
  await tick();
  assert.deepEqual(s.memory.value, { phase: "idle", destination: "/home/a/second" });

  await s.chooseMemoryFolder();
  assert.deepEqual(c.calls.find(([cmd]) => cmd === "pick")[1], { directory: true, title: "Save to folder" });
  c.next("memory_export_check_cloud_folder").resolve(true);
  await tick();
  assert.deepEqual(s.memory.value, { phase: "cloud_warning", destination: "/home/a/Dropbox" });
  s.startMemory();
  assert.equal(c.pending.length, 0, "a warned folder does not start");
  s.setMemoryFormat("markdown");
  s.memorySaveAnyway();
  assert.equal(s.memory.value.phase, "idle");

  s.startMemory();
  s.setMemoryFormat("full");
  assert.equal(s.memoryFormat.value, "markdown", "the format is fixed while exporting");
  const run = c.next("memory_export_markdown");
  assert.deepEqual(run.args, { destination: "/home/a/Dropbox" });
  s.startMemory();
  assert.equal(c.calls.filter(([cmd]) => cmd.startsWith("memory_export_markdown")).length, 1);
  run.resolve({ destination: "/home/a/Dropbox/x", memories: 1, versions: 1, documents: 0, commitments: 0, size_bytes: 10 });
  await tick();
  assert.equal(s.memory.value.phase, "success");
  assert.equal(s.memory.value.format, "markdown");
  s.leftSettings();
  assert.deepEqual(s.memory.value, { phase: "idle", destination: null });
  assert.equal(s.memoryFolder.value, "");
});

test("memory export: cancel once, a cancelled answer after it goes back to the folder; errors keep the folder", async () => {
  const c = client();
  const s = createBackupStore(c, { texts: () => t });
  s.setMemoryFolder("/f");
  c.next("memory_export_check_cloud_folder").reject("no");
  await tick();
  assert.equal(s.memoryChecking.value, false, "a failed check just ends the checking");
  s.startMemory();
  const run = c.next("memory_export");
  s.cancelMemory();
  s.cancelMemory();
  assert.equal(c.calls.filter(([cmd]) => cmd === "memory_export_cancel").length, 1);
  c.next("memory_export_cancel").reject("busy");
  await tick();
  assert.equal(s.memoryCancelling.value, false, "a failed cancel can be tried again");
  s.cancelMemory();
  c.next("memory_export_cancel").resolve(null);
  run.reject({ kind: "cancelled" });
  await tick();
  assert.deepEqual(s.memory.value, { phase: "idle", destination: "/f" });

  s.startMemory();
  c.next("memory_export").reject({ kind: "insufficient_space" });
  await tick();
  assert.equal(s.memory.value.phase, "error");
  assert.equal(memoryErrorText(s.memory.value.failure, t), t.noSpace);
  s.memoryRetry();
  assert.deepEqual(s.memory.value, { phase: "idle", destination: "/f" });

  // A cancel the app answers with success still shows the success.
  s.startMemory();
  const late = c.next("memory_export");
  s.cancelMemory();
  late.resolve({ destination: "/f/e", memories: 0, versions: 0, documents: 0, commitments: 0, size_bytes: 0 });
  await tick();
  assert.equal(s.memory.value.phase, "success");
});

test("memory export: the interrupted notice shows once a run, only with no folder", () => {
  const s = createBackupStore(client(), { texts: () => t });
  s.opened(true);
  assert.equal(s.memory.value.phase, "restarted");
  s.setMemoryFolder("/x");
  assert.equal(s.memory.value.phase, "restarted", "no folder is set while the notice shows");
  s.dismissRestarted();
  s.opened(true);
  assert.deepEqual(s.memory.value, { phase: "idle", destination: null });
});

test("everything export: progress, cancel, a closed store, and a late run's answer", async () => {
  const c = client();
  let open = false;
  const timers = manualTimers();
  const s = createBackupStore(c, { texts: () => t, storeOpen: () => open, ...timers });
  s.setEverythingFolder("  ");
  timers.fire();
  assert.equal(c.calls.length, 0, "a blank folder is not checked");
  s.setEverythingFolder("/out");
  timers.fire();
  c.next("memory_export_check_cloud_folder").resolve(false);
  await tick();
  assert.equal(s.canStartEverything(), false, "no start while the store is closed");
  open = true;
  s.startEverything();
  await tick();
  const run = c.next("backup_export");
  assert.equal(run.args.destination, "/out");
  assert.equal(run.args.onProgress, c.channels[0]);
  assert.deepEqual(s.everything.value, { phase: "writing", destination: "/out", done: 0, total: 0 });
  c.channels[0].send({ done: 2, total: 7 });
  assert.deepEqual(s.everything.value, { phase: "writing", destination: "/out", done: 2, total: 7 });
  s.setEverythingFolder("/elsewhere");
  assert.equal(s.everythingFolder.value, "/out", "the folder is fixed while writing");
  s.cancelEverything();
  c.next("backup_export_cancel").resolve(null);
  run.reject({ kind: "cancelled" });
  await tick();
  assert.deepEqual(s.everything.value, { phase: "cancelled", destination: "/out" });
  c.channels[0].send({ done: 3, total: 7 });
  assert.equal(s.everything.value.phase, "cancelled", "progress of an ended run is ignored");

  s.startEverything();
  await tick();
  const second = c.next("backup_export");
  second.reject({ kind: "storage_failure", detail: "the export is larger than 4 GB" });
  await tick();
  assert.equal(everythingErrorText(s.everything.value.failure, t), t.everything.tooLarge);
  s.everythingRetry();
  s.startEverything();
  await tick();
  c.next("backup_export").resolve({ file_name: "tolvar-everything-2026-01-02.zip", path: "/out/tolvar-everything-2026-01-02.zip", memories: 0, chats: 0, commitments: 0, documents: 0, private_chats_excluded: 0, size_bytes: 22 });
  await tick();
  assert.equal(s.everything.value.phase, "success");
  c.channels[1].send({ done: 1, total: 1 });
  assert.equal(s.everything.value.phase, "success");
  s.everythingDone();
  assert.deepEqual(s.everything.value, { phase: "idle", destination: null });
});

test("everything export: the folder check waits for a pause, and Export uses the text the field shows", async () => {
  const c = client();
  const timers = manualTimers();
  const s = createBackupStore(c, { texts: () => t, ...timers });
  const checks = () => c.calls.filter(([cmd]) => cmd === "memory_export_check_cloud_folder").map(([, a]) => a.destination);
  const exports = () => c.calls.filter(([cmd]) => cmd === "backup_export").map(([, a]) => a.destination);

  // Typing checks nothing; Export at once checks the shown text, then writes there.
  for (const text of ["/", "/o", "/ou", "/out"]) s.setEverythingFolder(text);
  assert.deepEqual([checks(), timers.pending()], [[], 1]);
  s.startEverything();
  assert.deepEqual([checks(), timers.pending()], [["/out"], 0], "the pending check runs now, once");
  c.next("memory_export_check_cloud_folder").resolve(false);
  await tick();
  assert.deepEqual(exports(), ["/out"]);
  c.next("backup_export").reject({ kind: "storage_failure", detail: "disk full" });
  await tick();
  assert.equal(s.everything.value.phase, "error", "a failure is shown, not dropped");
  s.everythingRetry();

  // A synced folder says so instead of writing; Save anyway then writes without asking again.
  s.setEverythingFolder("/home/a/Dropbox");
  s.startEverything();
  c.next("memory_export_check_cloud_folder").resolve(true);
  await tick();
  assert.deepEqual([s.everything.value.phase, exports().length], ["cloud_warning", 1]);
  s.everythingSaveAnyway();
  s.startEverything();
  await tick();
  assert.deepEqual([checks().length, exports()], [2, ["/out", "/home/a/Dropbox"]]);
  c.next("backup_export").reject({ kind: "cancelled" });
  await tick();

  // Typing on while the check of a click runs: the export takes the newer text.
  s.setEverythingFolder("/a");
  s.startEverything();
  s.setEverythingFolder("/ab");
  c.next("memory_export_check_cloud_folder").resolve(false);
  await tick();
  assert.equal(checks().at(-1), "/ab");
  c.next("memory_export_check_cloud_folder").resolve(false);
  await tick();
  assert.deepEqual(exports().at(-1), "/ab");

  // A pause checks once, and an Export after it asks nothing more.
  c.next("backup_export").reject({ kind: "cancelled" });
  await tick();
  s.setEverythingFolder("/b");
  timers.fire();
  c.next("memory_export_check_cloud_folder").resolve(false);
  await tick();
  const before = checks().length;
  s.startEverything();
  await tick();
  assert.deepEqual([checks().length, exports().at(-1)], [before, "/b"]);
});

test("restore: choose, confirm, progress, success with the reloads; errors go back to confirm", async () => {
  const c = client({ picks: [["  /b/tolvar%20backup.zip  "], "", "/b/two.zip"] });
  let reloaded = 0;
  const s = createBackupStore(c, { texts: () => t, reloadAfterRestore: async () => { reloaded += 1; throw new Error("ignored"); } });
  await s.chooseBackup();
  assert.deepEqual(c.calls[0][1], { title: "Choose a Tolvar backup file", filters: [{ name: "Tolvar backup", extensions: ["zip"] }] });
  assert.deepEqual(s.restore.value, { phase: "confirm", archivePath: "/b/tolvar%20backup.zip", fileName: "tolvar backup.zip" });
  s.startRestore();
  const run = c.next("backup_import");
  assert.equal(run.args.archivePath, "/b/tolvar%20backup.zip");
  c.channels[0].send({ done: 1, total: 8 });
  assert.equal(s.restore.value.total, 8);
  run.reject({ kind: "storage_failure", detail: "this file is not a Tolvar backup archive." });
  await tick();
  assert.equal(s.restore.value.phase, "error");
  await s.chooseBackup();
  assert.equal(s.restore.value.phase, "error", "an empty pick changes nothing");
  s.restoreRetry();
  assert.equal(s.restore.value.phase, "confirm");
  s.startRestore();
  c.next("backup_import").resolve({ chats: 1, memories: 0, skipped_existing: 3 });
  await tick();
  assert.equal(s.restore.value.phase, "success");
  assert.equal(reloaded, 1);
  s.restoreDone();
  assert.deepEqual(s.restore.value, { phase: "idle" });
  await s.chooseBackup();
  s.cancelConfirm();
  assert.deepEqual(s.restore.value, { phase: "idle" });
});

// An archive the restore cannot read as a backup fails the same way however
// often it is tried: the page says why in its own language and offers
// another file, never Try again; a failure another try may mend keeps it.
test("an archive that cannot be read says why in every language and offers only another file", async () => {
  const faults = ["not_archive", "damaged", "too_large", "refused", "file_too_large"];
  const core = "this backup file could not be read: the end of the archive is missing";
  for (const lang of LANGS) {
    const table = (await import(`../strings/${lang}/backup.js`)).default;
    const said = new Set();
    for (const fault of faults) {
      // A file past the most a backup can be is said with that bound.
      const line = restoreErrorText({ kind: "backup_unreadable", fault, detail: core, max_bytes: 512 * 1024 ** 2 }, table);
      assert.equal(line, table.restore.unreadable[fault].replace("{size}", sizeText(512 * 1024 ** 2, table)), `${lang} ${fault}`);
      if (fault === "file_too_large") assert.ok(line.includes(sizeText(512 * 1024 ** 2, table)) && !line.includes("{"), `${lang} names the bound`);
      if (lang !== "en") assert.notEqual(line, t.restore.unreadable[fault], `${lang} ${fault} is translated`);
      assert.ok(!line.includes(core), `${lang} ${fault}: not the core's words`);
      said.add(line);
    }
    assert.equal(said.size, faults.length, `${lang}: each fault its own sentence`);
    assert.ok(table.restore.chooseAnother && (lang === "en" || table.restore.chooseAnother !== t.restore.chooseAnother), lang);
  }
  // A fault this page does not know still names the core's words, as any failure does.
  assert.equal(restoreErrorText({ kind: "backup_unreadable", fault: "later", detail: core }, t), `Nothing was restored: ${core}`);
  // A failure retrying cannot mend offers another file; one that may pass keeps Try again.
  for (const [failure, offer] of [
    [{ kind: "backup_unreadable", fault: "damaged", detail: core }, "another_file"],
    [{ kind: "backup_unreadable", fault: "refused", detail: "this backup holds a record this store refuses: …" }, "another_file"],
    [{ kind: "not_a_file", found: "fifo" }, "another_file"],
    [{ kind: "storage_failure", detail: "the backup file could not be found." }, "try_again"],
    [{ kind: "storage_failure", detail: "the disk is full, so nothing was saved; free some space and try again" }, "try_again"],
    [{ kind: "storage_failure", detail: "database is locked (code 5)" }, "try_again"],
    [{ kind: "write_blocked", reason: "paused" }, "try_again"],
    [{ kind: "store_unavailable" }, "try_again"],
    ["command not found", "try_again"],
  ]) assert.equal(restoreOffer(failure), offer, JSON.stringify(failure));
});

// An export's answer names each text it saved with unreadable characters
// replaced; the page says how many and which, by kind and first words, in
// its own language, and says nothing when there are none.
test("the texts an export repaired are counted and named by kind in every language", async () => {
  const answer = (rows) => ({ memories: 2, repaired: rows });
  const rows = [
    { table: "memory_version", id: "v1", column: "content", label: "Keeps b\uFFFDes" },
    { table: "commitment", id: "c1", column: "what", label: "Send \uFFFD(photos" },
    { table: "commitment_history", id: "h1", column: "new_value", label: "\u05E9\u05DC\u05D5\uFFFD" },
    { table: "correction_event", id: "e1", column: "reason", label: "Wrong \uFFFD" },
    { table: "a_later_table", id: "x1", column: "text", label: "Later \uFFFD" },
  ];
  for (const lang of LANGS) {
    const table = (await import(`../strings/${lang}/backup.js`)).default;
    const g = table.repaired;
    const many = repairedLines(answer(rows), table);
    assert.equal(many.line, g.many.replace("{n}", "5"), lang);
    assert.deepEqual(many.rows.map((r) => [r.kind, r.label]), [
      [g.kinds.memory_version, "Keeps b\uFFFDes"], [g.kinds.commitment, "Send \uFFFD(photos"],
      [g.kinds.commitment_history, "\u05E9\u05DC\u05D5\uFFFD"], [g.kinds.correction_event, "Wrong \uFFFD"],
      [g.other, "Later \uFFFD"],
    ], lang);
    assert.equal(new Set(many.rows.map((r) => r.kind)).size, 5, `${lang}: each kind its own word`);
    assert.equal(new Set(many.rows.map((r) => r.key)).size, 5, `${lang}: each row its own key`);
    if (lang !== "en") {
      assert.notEqual(g.many, t.repaired.many, `${lang} is translated`);
      assert.notEqual(g.kinds.commitment_history, t.repaired.kinds.commitment_history, `${lang} is translated`);
    }
    assert.equal(repairedLines(answer(rows.slice(0, 1)), table).line, g.one.replace("{n}", "1"), lang);
    for (const none of [answer([]), { memories: 2 }, null, answer("memory_version v1 content"), answer([null, { table: "memory" }])])
      assert.equal(repairedLines(none, table), null, `${lang} ${JSON.stringify(none)}`);
  }
});

// An export that fails the same way in any folder, however often it is
// tried, offers no Try again; one another folder or a later try may mend
// keeps it.
test("a failed export offers Try again only where another try may help", () => {
  for (const [failure, retries] of [
    [{ kind: "document_too_large", max_bytes: 10, actual_bytes: 11 }, false],
    [{ kind: "storage_failure", detail: "the export is larger than 4 GB" }, false],
    [{ kind: "storage_failure", detail: "There is not enough free space in that folder. Pick another folder and try again." }, true],
    [{ kind: "storage_failure", detail: "Tolvar cannot write to that folder. Pick another folder and try again." }, true],
    [{ kind: "insufficient_space", available_bytes: 1, required_bytes: 2 }, true],
    [{ kind: "space_unverified" }, true],
    [{ kind: "write_blocked", reason: "paused" }, true],
    ["command not found", true],
  ]) assert.equal(exportRetries(failure), retries, JSON.stringify(failure));
  // The words of the two that cannot be mended say what can be done instead.
  assert.equal(everythingErrorText({ kind: "storage_failure", detail: "the export is larger than 4 GB" }, t), t.everything.tooLarge);
  assert.equal(memoryErrorText({ kind: "document_too_large" }, t), t.documentTooLarge);
});
