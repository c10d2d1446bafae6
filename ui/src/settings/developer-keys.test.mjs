// node --test: the local API's keys store against an app that keeps keys
// the way the app does (newest first, at most twenty, revoke true/false),
// and the name, scope and last-use rules.
import test from "node:test";
import assert from "node:assert/strict";
import { createKeysStore, nameProblem, keyFailureReason, lastUse, scopesFor, readsMemory, MAX_KEYS } from "./developer-keys.js";

// A small app: the same answers and refusals the key commands give.
function keyApp({ failList = false, failCreate = null, revokeLies = false } = {}) {
  const keys = [];
  const calls = [];
  let n = 0;
  const client = {
    async call(command, args) {
      calls.push([command, args]);
      if (command === "local_api_keys_list") {
        if (failList) throw { kind: "store_unavailable" };
        return keys.map((k) => ({ ...k }));
      }
      if (command === "local_api_key_create") {
        if (failCreate) throw failCreate;
        if (keys.length >= MAX_KEYS) throw { kind: "invalid_setting", key: "name", reason: "too many keys" };
        n += 1;
        const key = { id: `k${n}`, name: args.name, scopes: args.scopes, prefix: `tlv_${n}ab`, createdMs: 1000 * n, lastUsedMs: null };
        keys.unshift(key);
        return { key: { ...key }, secret: `tlv_${n}ab-secret-${n}` };
      }
      if (command === "local_api_key_revoke") {
        const at = keys.findIndex((k) => k.id === args.id);
        if (revokeLies) return true;
        if (at < 0) return false;
        keys.splice(at, 1);
        return true;
      }
      throw new Error(`unexpected ${command}`);
    },
  };
  return { client, keys, calls };
}

test("making a key prepends it, trims its name and holds the secret until forgotten", async () => {
  const app = keyApp();
  const store = createKeysStore({ client: app.client });
  await store.load();
  assert.equal(store.state.value.status, "ready");
  assert.deepEqual(await store.create("  Editor  ", false), { ok: true, id: "k1" });
  assert.deepEqual(await store.create("Notes app", true), { ok: true, id: "k2" });
  const s = store.state.value;
  assert.deepEqual(s.keys.map((k) => k.name), ["Notes app", "Editor"]);
  assert.deepEqual(app.calls.filter(([c]) => c === "local_api_key_create").map(([, a]) => a),
    [{ name: "Editor", scopes: ["chat"] }, { name: "Notes app", scopes: ["chat", "memory:read"] }]);
  assert.deepEqual(s.justCreated, { id: "k2", name: "Notes app", scopes: ["chat", "memory:read"], secret: "tlv_2ab-secret-2" });
  assert.equal(JSON.stringify(s.keys).includes("secret"), false, "the list never carries a secret");
  store.forgetSecret();
  assert.equal(store.state.value.justCreated, null);
});

test("names and the limit are checked before the app is asked", async () => {
  const app = keyApp();
  const store = createKeysStore({ client: app.client });
  await store.load();
  for (const [name, want] of [["", "empty"], ["   ", "empty"], ["x".repeat(61), "long"]]) {
    assert.deepEqual(await store.create(name, false), { problem: want }, JSON.stringify(name));
  }
  // Sixty code points pass even when they are more UTF-16 units.
  assert.equal(nameProblem("😀".repeat(60), 0), null);
  assert.equal(nameProblem("😀".repeat(61), 0), "long");
  for (let i = 0; i < MAX_KEYS; i++) assert.equal((await store.create(`app ${i}`, false)).ok, true);
  assert.deepEqual(await store.create("one more", false), { problem: "limit" });
  assert.equal(app.calls.filter(([c]) => c === "local_api_key_create").length, MAX_KEYS);
});

test("a failed make keeps the list and says the app's reason", async () => {
  const app = keyApp({ failCreate: { kind: "write_blocked", message: "Changes are  paused\n until verified." } });
  const store = createKeysStore({ client: app.client });
  await store.load();
  assert.deepEqual(await store.create("Editor", false), { failure: "Changes are paused until verified." });
  assert.deepEqual(store.state.value.keys, []);
  assert.equal(store.state.value.justCreated, null);
  for (const [error, want] of [
    ["  two  words ", "two words"], [{ reason: "bad name" }, "bad name"], [{ kind: "store_unavailable" }, "store_unavailable"],
    [{}, null], [null, null], ["   ", null],
  ]) assert.equal(keyFailureReason(error), want, JSON.stringify(error));
});

test("revoke: gone is a success; a key still listed is a failure whatever the answer", async () => {
  const app = keyApp();
  const store = createKeysStore({ client: app.client });
  await store.create("Editor", false);
  await store.create("Other", false);
  assert.deepEqual(await store.revoke("k1"), { revoked: true });
  assert.deepEqual(store.state.value.keys.map((k) => k.id), ["k2"]);
  assert.equal(store.state.value.revokeError, null);

  const liar = keyApp({ revokeLies: true });
  const kept = createKeysStore({ client: liar.client });
  await kept.create("Editor", false);
  assert.deepEqual(await kept.revoke("k1"), { revoked: false, message: null });
  assert.deepEqual(kept.state.value.revokeError, { id: "k1", message: null });
  assert.deepEqual(kept.state.value.keys.map((k) => k.id), ["k1"]);
});

test("an unreadable list is a failed state the view can retry", async () => {
  const store = createKeysStore({ client: keyApp({ failList: true }).client });
  await store.load();
  assert.equal(store.state.value.status, "failed");
  assert.deepEqual(store.state.value.keys, []);
});

test("scopes and last use", () => {
  assert.deepEqual(scopesFor(false), ["chat"]);
  assert.equal(readsMemory({ scopes: ["chat", "memory:read"] }), true);
  assert.equal(readsMemory({ scopes: ["chat"] }), false);
  const now = 10_000_000;
  assert.deepEqual(lastUse({ lastUsedMs: null }, now), { kind: "never" });
  assert.deepEqual(lastUse({ lastUsedMs: now - 59_999 }, now), { kind: "now" });
  assert.deepEqual(lastUse({ lastUsedMs: now - 60_000 }, now), { kind: "date", ms: now - 60_000 });
});

// A key used by another app shows as used while the list stays open: the
// ledger's row of that call reads the list again; other rows do not.
test("a key's use reaches the shown list through the ledger's rows", async () => {
  const app = keyApp();
  let channel = null;
  let subscriptions = 0;
  const client = {
    channel: () => ({ onmessage: null }),
    async call(command, args) {
      if (command !== "network_events") return app.client.call(command, args);
      channel = args.onEvent;
      subscriptions += 1;
      return null;
    },
  };
  const store = createKeysStore({ client });
  await store.create("Editor", false);
  const hide = store.show();
  store.show()();
  assert.equal(subscriptions, 1, "one subscription however often the list is shown");
  const listed = () => app.calls.filter(([c]) => c === "local_api_keys_list").length;
  const settled = () => new Promise((r) => setTimeout(r, 0));

  app.keys[0].lastUsedMs = 5000;
  for (const [entry, reads] of [
    [{ purpose: "model_download", outcome: "allowed" }, 0],
    [{ purpose: "local_api", outcome: "denied" }, 0],
    [{ purpose: "local_api", outcome: "allowed" }, 1],
  ]) {
    const before = listed();
    channel.onmessage(entry);
    await settled();
    assert.equal(listed() - before, reads, JSON.stringify(entry));
  }
  assert.equal(store.state.value.keys[0].lastUsedMs, 5000);

  hide();
  const before = listed();
  channel.onmessage({ purpose: "local_api", outcome: "allowed" });
  await settled();
  assert.equal(listed(), before, "a list not shown waits for its next mount");
});
