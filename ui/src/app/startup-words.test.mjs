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

test("a start that runs or finished reads as before", () => {
  assert.equal(startupWords(null), "");
  assert.equal(startupWords({ starting: true }), "starting");
  assert.equal(startupWords({ starting: false, already_running: true }), "already running");
  assert.equal(startupWords({ starting: false, schema: { kind: "ok" } }), "ready");
});
