// node --test: the start-up report in the page's words.
import test from "node:test";
import assert from "node:assert/strict";

import { startupWords } from "./startup-words.js";

test("a start that stopped says why, and each reason reads differently", () => {
  const stopped = (schema) => startupWords({ starting: false, schema });
  const damaged = stopped({ kind: "corrupted", detail: "*** in database main ***" });
  const wrongKey = stopped({
    kind: "open_failed",
    detail: "The key kept on this device doesn't open your data. Your data is unchanged.",
    code: "at_rest_open_failed",
  });
  const restore = stopped({
    kind: "open_failed",
    detail:
      "Tolvar couldn't put back the copy of your data it took before an upgrade (x: Is a directory). It will try again at the next start.",
  });
  const missingKey = stopped({ kind: "open_failed", detail: "…", code: "at_rest_missing_key" });
  const bare = stopped({ kind: "open_failed", detail: "disk I/O error" });
  assert.equal(damaged, "Your data file is damaged. Tolvar hasn't changed it.");
  assert.equal(wrongKey, "The key kept on this device doesn't open your data. Your data is unchanged.");
  assert.match(restore, /^Tolvar couldn't put back the copy/);
  assert.equal(missingKey, "Tolvar couldn't read the key that protects your data. Your files are unchanged.");
  assert.equal(bare, "Tolvar couldn't open your data. Your data is unchanged. (disk I/O error)");
  assert.equal(new Set([damaged, wrongKey, restore, missingKey, bare]).size, 5);
  assert.equal(stopped({ kind: "timed_out", after_secs: 120 }).startsWith("Tolvar didn't finish starting after 2 minutes"), true);
});

test("a store the start could not open is said in the page's words, never the store's English", () => {
  const stopped = (schema) => startupWords({ starting: false, schema });
  const fifo = stopped({
    kind: "open_failed",
    code: "store_not_a_file",
    file: "tolvar.sqlite3",
    found: "fifo",
    detail: "Tolvar's data file tolvar.sqlite3 is a FIFO, not a file, so it was not opened.",
  });
  const link = stopped({ kind: "open_failed", code: "store_not_a_file", file: "tolvar.sqlite3-wal", found: "link", detail: "Tolvar's data file tolvar.sqlite3-wal is a link, not a file, so it was not opened." });
  const shut = stopped({ kind: "open_failed", code: "store_open_failed", file: "tolvar.sqlite3-wal", system_error: "EACCES", detail: "Tolvar couldn't open its data file tolvar.sqlite3-wal: Permission denied (EACCES)." });
  const bare = stopped({ kind: "open_failed", code: "store_open_failed", file: "tolvar.sqlite3", detail: "Tolvar couldn't open its data file tolvar.sqlite3: the system gave no reason." });
  assert.equal(fifo, "Tolvar couldn't open your data: at the name of its data file tolvar.sqlite3 there is a FIFO (a named pipe), not a file. Your data is unchanged. Move it out of the data folder, then open Tolvar again.");
  assert.equal(link, "Tolvar couldn't open your data: at the name of its data file tolvar.sqlite3-wal there is a symbolic link, not a file. Your data is unchanged. Move it out of the data folder, then open Tolvar again.");
  assert.match(shut, /^Tolvar couldn't open its data file tolvar\.sqlite3-wal \(system error EACCES\)\./);
  assert.match(bare, /^Tolvar couldn't open its data file tolvar\.sqlite3\. Your data is unchanged\./);
});

test("a start that runs or finished reads as before", () => {
  assert.equal(startupWords(null), "");
  assert.equal(startupWords({ starting: true }), "starting");
  assert.equal(startupWords({ starting: false, already_running: true }), "already running");
  assert.equal(startupWords({ starting: false, schema: { kind: "ok" } }), "ready");
});
