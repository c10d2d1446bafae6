// node --test: a test build's bundle carries the page's test hooks and a
// release build's holds none of them.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const ui = new URL("..", import.meta.url).pathname;

function bundle(flags) {
  const out = mkdtempSync(join(tmpdir(), "tolvar-ui-"));
  try {
    execFileSync(process.execPath, [join(ui, "build.mjs"), out, ...flags], { cwd: ui, stdio: "pipe" });
    return readFileSync(join(out, "plain/assets/index.js"), "utf8");
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

test("test hooks only in a test build", () => {
  const withHooks = bundle(["--test-hooks"]);
  const release = bundle([]);
  for (const word of ["__tolvarTest", "throwOnceInScreen", "firstPaint"]) {
    assert.ok(withHooks.includes(word), word);
    assert.ok(!release.includes(word), word);
  }
});
