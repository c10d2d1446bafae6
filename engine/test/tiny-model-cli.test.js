// The tiny model maker's command line, as a person runs it from a clone:
// --help answers the usage and succeeds; a wrong argument names itself and
// shows the usage.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const MAKER = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../tools/tiny-model/make-tiny-model.mjs");

test("--help and -h print the usage and succeed; an unknown argument fails with it", async () => {
  for (const flag of ["--help", "-h"]) {
    const { stdout, stderr } = await run(process.execPath, [MAKER, flag]);
    assert.match(stdout, /^usage: make-tiny-model\.mjs --kind /, flag);
    assert.equal(stderr, "", flag);
  }
  await assert.rejects(run(process.execPath, [MAKER, "--bogus"]), (e) => {
    assert.equal(e.code, 2);
    assert.match(e.stderr, /^unknown argument: --bogus\nusage: /);
    return true;
  });
});
