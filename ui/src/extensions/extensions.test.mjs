// node --test: the tool servers, APIs and webhooks stores against a scripted
// app, and the small rules of their forms.
import test from "node:test";
import assert from "node:assert/strict";
import {
  addressOk, toolCount, healthTone, toolServerError, apiFileText, pickedFile, deliveryLine, previewEvents, webhookProblem,
  createToolServersStore, createApisStore, createWebhooksStore,
} from "./extensions-store.js";
import en from "../strings/en/extensions.js";
import { registerTranslations, setLanguage } from "../strings/language.js";
import { LANGS } from "../strings/i18n.js";

// A client that answers each command from a script and records the calls.
function scripted(answers) {
  const calls = [];
  return {
    calls,
    call: async (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      const value = typeof answer === "function" ? answer(args) : answer;
      if (value instanceof Error || value?.kind) throw value;
      return value;
    },
  };
}

test("the address rule of the add form", () => {
  for (const [url, ok] of [
    ["https://tools.example.com/mcp", true], ["http://192.168.1.4:8080/mcp", true], ["HTTPS://x.example", true],
    ["  https://a.example  ", true], ["ftp://tools.example.com", false], ["https://@tools.example.com", false],
    ["https:///path", false], ["https:// spaced.example", false], ["tools.example.com", false], ["", false],
  ]) assert.equal(addressOk(url), ok, url);
});

test("counts, tones and error sentences", () => {
  const t = en.tools;
  assert.deepEqual([toolCount([], t), toolCount(["a"], t), toolCount(["a", "b", "c"], t), toolCount(undefined, t)],
    ["No tools listed", "1 tool", "3 tools", "No tools listed"]);
  assert.deepEqual(["ok", "unchecked", "unreachable", "sign_in_failed", "not_mcp"].map(healthTone), ["ok", "off", "warn", "warn", "warn"]);
  assert.equal(toolServerError({ kind: "consent_declined" }, t), t.errors.consent_declined);
  assert.equal(toolServerError({ kind: "network_blocked" }, t), "All connections are blocked in your network settings.");
  assert.equal(toolServerError({ kind: "invalid_setting", key: "mcp.url", reason: "that address is already added" }, t), "that address is already added");
  assert.equal(toolServerError({ kind: "invalid_chat_operation", reason: "there is no such tool server" }, t), "That did not work. Try again.");
  assert.equal(toolServerError("odd", t), "That did not work. Try again.");
});

test("what a file picker answer becomes", () => {
  for (const [answer, path] of [
    ["/home/a/petstore.json", "/home/a/petstore.json"], ["file:///home/a/my%20api.json", "/home/a/my api.json"],
    ["file://localhost/tmp/x.json", "/tmp/x.json"], ["file:///tmp/bad%zz.json", "/tmp/bad%zz.json"],
    ["content://media/1", null], ["https://x.example/a.json", null], ["", null], ["  ", null], [null, null], [["/a.json"], null],
  ]) assert.equal(pickedFile(answer), path, JSON.stringify(answer));
});

test("webhook lines and form rules", () => {
  const t = en.webhooks;
  const when = (ms) => `T${ms}`;
  assert.equal(deliveryLine({ lastMs: null }, t, when), "Never called");
  assert.equal(deliveryLine({ lastMs: 5, lastStatus: "200" }, t, when), "Last delivery: T5 · Answered 200");
  assert.equal(deliveryLine({ lastMs: 5, lastStatus: "no_answer" }, t, when), "Last delivery: T5 · No answer");
  assert.equal(deliveryLine({ lastMs: 5, lastStatus: null }, t, when), "Last delivery: T5 · No answer");
  assert.equal(deliveryLine({ lastMs: 5, lastStatus: "not_public" }, t, when),
    "Last delivery: T5 · Not sent: a webhook goes to an address on the internet, never to this computer or your own network.");
  assert.deepEqual(previewEvents({}), ["reply_finished"]);
  assert.deepEqual(previewEvents({ memory_saved: true, reply_finished: false, task_finished: true }), ["task_finished", "memory_saved"]);
  assert.equal(webhookProblem({ name: " ", events: { reply_finished: true } }, t), "Give this webhook a name.");
  assert.equal(webhookProblem({ name: "n", events: { reply_finished: false } }, t), "Choose at least one event.");
  assert.equal(webhookProblem({ name: "n", events: { task_finished: true } }, t), null);
});

const server = (over = {}) => ({ id: "s1", name: "Notes", host: "tools.example.com", enabled: true, tools: ["mcp_1_echo"], health: "ok", healthDetail: null, checkedMs: 1, ...over });

test("tool servers: form refusals send nothing; add, check, switch and remove change the list", async () => {
  const client = scripted({
    mcp_servers_list: { servers: [server()], keychain: false },
    mcp_server_add: ({ server: s }) => server({ id: "s2", name: s.name, tools: [] }),
    mcp_server_check: ({ id }) => server({ id, health: "unreachable", healthDetail: "no answer" }),
    mcp_server_set_enabled: ({ id, enabled }) => server({ id, enabled }),
    mcp_server_remove: null,
  });
  const s = createToolServersStore(client, { texts: () => en.tools });
  await s.load();
  assert.equal(s.keychain.value, false);
  for (const [form, problem] of [
    [{ name: " ", url: "https://a.example" }, "Give the server a name."],
    [{ name: "A", url: "" }, "Type the server's address."],
    [{ name: "A", url: "ftp://a.example" }, "The address must start with https:// and name the server."],
  ]) {
    assert.equal(await s.add(form), false);
    assert.equal(s.problem.value, problem);
  }
  assert.deepEqual(client.calls.map((c) => c[0]), ["mcp_servers_list"]);
  assert.equal(await s.add({ name: " Lab ", url: "http://nas.local/mcp", token: "" }), true);
  assert.deepEqual(client.calls.at(-1), ["mcp_server_add", { server: { name: "Lab", url: "http://nas.local/mcp" } }]);
  await s.add({ name: "Tok", url: "https://b.example", token: "secret" });
  assert.equal(client.calls.at(-1)[1].server.token, "secret");
  assert.deepEqual(s.items.value.map((x) => x.id), ["s1", "s2"]);
  await s.check("s1");
  assert.equal(s.items.value[0].health, "unreachable");
  await s.setEnabled("s1", false);
  assert.equal(s.items.value[0].enabled, false);
  await s.remove("s1");
  await s.remove("s2");
  assert.deepEqual(s.items.value, []);
  assert.equal(s.error.value, null);
});

test("tool servers: a failed first load offers again, a later one keeps the list; errors leave it unchanged", async () => {
  let fail = true;
  const client = scripted({
    mcp_servers_list: () => (fail ? { kind: "store_unavailable" } : { servers: [server()], keychain: true }),
    mcp_server_remove: { kind: "consent_expired" },
  });
  const s = createToolServersStore(client, { texts: () => en.tools });
  await s.load();
  assert.equal(s.unreadable.value, true);
  fail = false;
  await s.load();
  assert.equal(s.unreadable.value, false);
  fail = true;
  await s.load();
  assert.deepEqual([s.unreadable.value, s.items.value.length], [false, 1]);
  assert.equal(await s.remove("s1"), null);
  assert.equal(s.error.value, en.tools.errors.consent_expired);
  assert.equal(s.items.value.length, 1);
  assert.equal(s.busy.value, null);
});

test("APIs: import by the picker replaces one of the same id and keeps the names in order", async () => {
  const api = (id, name) => ({ id, name, host: "api.example.com", operations: [{ title: "List pets" }] });
  let picked = "file:///tmp/pet%20store.json";
  let imported = api("b", "Zoo");
  const client = scripted({
    apis_list: { apis: [api("b", "Beta"), api("a", "alpha")], maxNameChars: 60 },
    api_import: () => imported,
    api_delete: null,
  });
  const options = [];
  const s = createApisStore(client, { texts: () => en.apis, pick: async (o) => { options.push(o); return picked; } });
  await s.load();
  assert.deepEqual(s.items.value.map((x) => x.name), ["alpha", "Beta"]);
  assert.equal(await s.importFile(), true);
  assert.deepEqual(client.calls.at(-1), ["api_import", { path: "/tmp/pet store.json" }]);
  assert.deepEqual(options[0].filters, [{ name: "OpenAPI", extensions: ["json"] }]);
  assert.equal(options[0].title, "Add from OpenAPI file");
  assert.deepEqual(s.items.value.map((x) => `${x.id}:${x.name}`), ["a:alpha", "b:Zoo"]);
  imported = api("c", "Cats");
  await s.importFile();
  assert.deepEqual(s.items.value.map((x) => x.name), ["alpha", "Cats", "Zoo"]);
  // A cancelled or odd answer sends nothing.
  const before = client.calls.length;
  for (const answer of [null, "", "content://x/1"]) {
    picked = answer;
    assert.equal(await s.importFile(), false);
  }
  assert.equal(client.calls.length, before);
  await s.remove("a");
  assert.deepEqual(s.items.value.map((x) => x.id), ["c", "b"]);
});

test("APIs: import and removal failures say why and change nothing", async () => {
  const client = scripted({
    apis_list: { apis: [{ id: "a", name: "A", host: "h", operations: [] }] },
    api_import: { kind: "invalid_setting", key: "api.file", reason: "That file is not a usable OpenAPI description." },
    api_delete: { kind: "storage_failure", detail: "disk" },
  });
  let reason = true;
  const s = createApisStore(client, { texts: () => en.apis, pick: async () => "/tmp/a.json" });
  await s.load();
  assert.equal(await s.importFile(), false);
  assert.equal(s.error.value, en.apis.unusable);
  client.call = async () => { throw reason ? {} : null; };
  assert.equal(await s.importFile(), false);
  assert.equal(s.error.value, "The file could not be read.");
  reason = false;
  assert.equal(await s.remove("a"), null);
  assert.equal(s.error.value, "The API could not be removed.");
  assert.equal(s.items.value.length, 1);
});

// The app's English refusals of a picked description, as it gives them, and
// the key of the sentence each language's table says instead.
const API_FILE_REFUSALS = [
  ["the file could not be read: no file", "readFailed"],
  ["the file could not be read: a file Tolvar is not allowed to read", "readFailed"],
  ["the file could not be read: it is not UTF-8 text", "readFailed"],
  ["the file could not be read: it is not a file", "readFailed"],
  ["a reason this page has no sentence for", "readFailed"],
  ["pick an OpenAPI description saved as a .json file", "notJson"],
  ["the file is larger than 2 MB; an OpenAPI description that big is not read", "tooLarge"],
  ["That file is not a usable OpenAPI description.", "unusable"],
];

test("APIs: a refused file is worded by its kind in every language, never in the app's English", async () => {
  const english = (await import("../strings/en/extensions.js")).default.apis;
  for (const lang of LANGS) {
    const t = (await import(`../strings/${lang}/extensions.js`)).default.apis;
    const errors = (await import(`../strings/${lang}/errors.js`)).default;
    registerTranslations(lang, { errors });
    await setLanguage(lang);
    for (const key of ["readFailed", "notJson", "tooLarge", "unusable"]) {
      assert.ok(typeof t[key] === "string" && t[key] !== "", `${lang} has apis.${key}`);
      if (lang !== "en") assert.notEqual(t[key], english[key], `${lang} words apis.${key} itself`);
    }
    for (const [reason, key] of API_FILE_REFUSALS) {
      const client = scripted({ api_import: { kind: "invalid_setting", key: "api.file", reason } });
      const s = createApisStore(client, { texts: () => t, pick: async () => "/tmp/a.json" });
      assert.equal(await s.importFile(), false, reason);
      assert.equal(s.error.value, t[key], `${lang}: ${reason}`);
      if (t[key] !== reason) assert.ok(!s.error.value.includes(reason), `${lang}: the app's words are not shown`);
    }
    // What sat at the name, and a name no file can have, are said as every door says them.
    const fifo = apiFileText({ kind: "not_a_file", found: "fifo" }, t);
    const badName = apiFileText({ kind: "not_a_file", found: "bad_name" }, t);
    assert.ok(fifo.includes(errors.notAFileFound.fifo) && fifo.includes(errors.notAFileStep.file), `${lang}: ${fifo}`);
    assert.ok(badName.startsWith(errors.notAFileName.replace("{step}", "").trimEnd()), `${lang}: ${badName}`);
    // A refusal of another kind is its kind's sentence; nothing at all is a failed read.
    assert.equal(apiFileText({ kind: "write_blocked" }, t), errors.kinds.write_blocked, lang);
    assert.equal(apiFileText({}, t), t.readFailed, lang);
  }
  await setLanguage("en");
});

test("webhooks: preview per chosen event, add with the chosen events, then the list again", async () => {
  let hooks = [];
  const client = scripted({
    webhooks_list: () => ({ webhooks: hooks, max: 20 }),
    webhooks_preview: ({ event }) => ({ event, at: "2026-01-01T00:00:00Z" }),
    webhook_add: ({ webhook }) => { hooks = [{ id: "w1", ...webhook, lastMs: null, lastStatus: null }]; return hooks[0]; },
    webhook_remove: () => { hooks = []; return true; },
  });
  const s = createWebhooksStore(client, { texts: () => en.webhooks });
  await s.load();
  await s.preview({ reply_finished: false });
  assert.deepEqual(s.previews.value.map((p) => p.event), ["reply_finished"]);
  await s.preview({ reply_finished: true, memory_saved: true });
  assert.deepEqual(s.previews.value.map((p) => p.event), ["reply_finished", "memory_saved"]);
  assert.equal(await s.add({ name: "", url: "https://h.example", events: { reply_finished: true } }), false);
  assert.equal(client.calls.filter((c) => c[0] === "webhook_add").length, 0);
  assert.equal(await s.add({ name: " CI ", url: "https://h.example/x", events: { reply_finished: true, task_finished: true } }), true);
  assert.deepEqual(client.calls.find((c) => c[0] === "webhook_add")[1], { webhook: { name: "CI", url: "https://h.example/x", events: ["reply_finished", "task_finished"] } });
  assert.deepEqual([s.items.value.length, s.previews.value], [1, null]);
  await s.remove("w1");
  assert.deepEqual(s.items.value, []);
});

test("webhooks: a refused add shows the app's reason; a failed list keeps the old one", async () => {
  let listFails = false;
  const client = scripted({
    webhooks_list: () => (listFails ? { kind: "store_unavailable" } : { webhooks: [{ id: "w", name: "n", url: "https://a" }], max: 3 }),
    webhook_add: { kind: "invalid_setting", key: "webhook.url", reason: "a webhook must not go to a private address" },
  });
  const s = createWebhooksStore(client, { texts: () => en.webhooks });
  await s.load();
  assert.equal(s.max.value, 3);
  listFails = true;
  await s.load();
  assert.equal(s.items.value.length, 1);
  assert.equal(await s.add({ name: "x", url: "https://10.0.0.1/", events: { memory_saved: true } }), false);
  assert.equal(s.error.value, "a webhook must not go to a private address");
  assert.equal(s.busy.value, false);
});
