// node --test: About's update check: when the install prompt shows, what an
// answer to it does, and the line under "Check now".
import test from "node:test";
import assert from "node:assert/strict";
import { signal } from "@preact/signals";
import { createUpdateStore, promptShows, resultLine, startCheckWhenStarted } from "./update-store.js";
import en from "../strings/en/support.js";
import ar from "../strings/ar/support.js";

const t = en.update;
const newer = { kind: "newer", version: "0.2.0", platform: "linux", package: { version: "0.2.0", url: "https://u.example/p", signature: "s" } };

function updateApp(answers) {
  const calls = [];
  return {
    calls,
    client: {
      async call(command) {
        calls.push(command);
        const a = answers[command];
        if (a instanceof Error) throw a;
        return typeof a === "function" ? a() : a;
      },
    },
  };
}

test("the prompt shows for a newer package from Check now, until it is answered", async () => {
  const app = updateApp({ update_check_now: newer, update_install_decline: null, update_install_now: { kind: "bad_signature", sentence: "Not signed." } });
  const u = createUpdateStore({ client: app.client });
  await u.checkNow();
  assert.equal(promptShows(u.state.value), true);
  await u.decline();
  assert.equal(promptShows(u.state.value), false);
  assert.deepEqual(app.calls, ["update_check_now", "update_install_decline"]);
  // A fresh check is a fresh question.
  await u.checkNow();
  assert.equal(promptShows(u.state.value), true);
  await u.install();
  assert.equal(promptShows(u.state.value), false, "a refused package is not offered again");
  assert.equal(resultLine(u.state.value, t), "Not signed.");
});

test("no prompt for the automatic check, for no package, or for the newest version", async () => {
  const start = createUpdateStore({ client: updateApp({ update_start_check: { ran: true, result: newer } }).client });
  await start.startCheck();
  await start.startCheck();
  assert.equal(start.state.value.result.version, "0.2.0");
  assert.equal(promptShows(start.state.value), false);
  for (const result of [{ ...newer, package: undefined }, { kind: "newest", sentence: "You have the newest version." }]) {
    const u = createUpdateStore({ client: updateApp({ update_check_now: result }).client });
    await u.checkNow();
    assert.equal(promptShows(u.state.value), false, result.kind);
  }
});

test("a failed install leaves the prompt open to try again", async () => {
  const u = createUpdateStore({ client: updateApp({ update_check_now: newer, update_install_now: new Error("gone") }).client });
  await u.checkNow();
  await u.install();
  assert.equal(u.state.value.outcome.kind, "failed");
  assert.equal(promptShows(u.state.value), true);
  assert.equal(resultLine(u.state.value, t), t.installFailed);
});

test("the result line", () => {
  const base = { checking: false, outcome: null };
  for (const [s, want] of [
    [{ ...base, checking: true }, t.checking],
    [{ ...base, result: null }, null],
    [{ ...base, result: { kind: "newest", sentence: "You have the newest version." } }, "You have the newest version."],
    [{ ...base, result: newer }, "Version 0.2.0 is available."],
    [{ ...base, result: { kind: "failed" } }, t.checkFailed],
    [{ ...base, result: { kind: "failed", reason: "unreachable", sentence: "English from the app." } }, t.checkFailedWhy.unreachable],
    [{ ...base, result: { kind: "failed", reason: "some_new_reason" } }, t.checkFailed],
    [{ ...base, result: newer, outcome: { kind: "bad_signature" } }, t.badSignature],
    // Something other than a file at the package's name, in the page's words, not the app's.
    [{ ...base, result: newer, outcome: { kind: "failed", reason: "/d/updates/update-7.pkg is a FIFO (a named pipe)", found: "fifo" } },
      `${t.installFailed} At that name there is a FIFO (a named pipe), not a file. Remove it from Tolvar's data folder, then try again.`],
  ]) assert.equal(resultLine(s, t), want, JSON.stringify(s));
});

test("a failed check's reason is worded in the page's language", () => {
  const s = { checking: false, outcome: null, result: { kind: "failed", reason: "timed_out", sentence: "Tolvar could not look for a new version: the update server did not answer in time." } };
  assert.equal(resultLine(s, ar.update), ar.update.checkFailedWhy.timed_out);
  for (const reason of ["unreachable", "timed_out", "unreadable"]) assert.ok(ar.update.checkFailedWhy[reason] && ar.update.checkFailedWhy[reason] !== en.update.checkFailedWhy[reason], reason);
});

test("the automatic check waits for the app to finish starting, and runs once", async () => {
  const app = updateApp({ update_start_check: { ran: false } });
  const u = createUpdateStore({ client: app.client });
  const report = signal(null);
  const stop = startCheckWhenStarted(u, report);
  report.value = { starting: true };
  assert.deepEqual(app.calls, []);
  report.value = { starting: false };
  report.value = { starting: false, again: true };
  await new Promise((r) => setTimeout(r, 0));
  stop();
  assert.deepEqual(app.calls, ["update_start_check"]);
});
