// node --test: the address check against the app's own case table, the
// servers store's add, test and remove, and the chat screen's words.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { checkAddress, hostOf } from "./address-check.js";
import { createServersStore, statusWord, splitModels } from "./servers-store.js";
import { serverLabel, serverHost, serverUnusable, serverModelLine, serverNotices } from "./server-refs.js";
import t from "../strings/en/servers.js";

const table = JSON.parse(fs.readFileSync(new URL("../../../tests/fixtures/cloud/address_cases.json", import.meta.url)));
const REASONS = {
  "must start with https://": "use_https",
  "must be a plain address with no user, query or fragment": "not_local",
};
for (const [code, text] of Object.entries(t.problems)) REASONS[fill(text)] = code;
function fill(text) { return text.replace("{thisDevice}", "this computer"); }

test("the page's address check agrees with the app's table", () => {
  assert.ok(table.cases.length > 30);
  for (const c of table.cases) {
    const want = c.page ?? (c.want.url !== undefined ? { url: c.want.url } : { problem: REASONS[c.want.reason] });
    assert.ok(want.url !== undefined || want.problem, `no page verdict for ${c.address}`);
    const got = checkAddress(c.address);
    assert.deepEqual(got, want.url !== undefined ? { ok: true, url: want.url } : { ok: false, problem: want.problem }, c.address);
    // The page may leave a refusal to the app, never refuse what the app keeps.
    if (!got.ok) assert.equal(c.want.url, undefined, c.address);
  }
});

test("hosts of addresses", () => {
  for (const [url, host] of [["https://a.example:8443/v1", "a.example"], ["http://[::1]:8080/v1", "[::1]"], ["http://nas.local", "nas.local"]]) {
    assert.equal(hostOf(url), host);
  }
  assert.deepEqual(splitModels(" a, b\nb,\r\n ,c "), ["a", "b", "c"]);
});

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

const server = (over = {}) => ({ id: "lab", label: "Lab", baseUrl: "http://127.0.0.1:9/v1", models: ["m"], enabled: true, hasToken: true, tokenState: "saved", ...over });

test("adding: the form's refusals send nothing; a good form sends the checked record", async () => {
  const client = scripted({
    providers_list: { providers: [server()] },
    providers_add: ({ provider }) => ({ ...provider, id: "nas", enabled: true, hasToken: !!provider.token, tokenState: "saved", token: undefined }),
  });
  const s = createServersStore(client, { texts: () => t, thisDevice: () => "this computer" });
  await s.load();
  for (const [form, problem] of [
    [{ label: " ", baseUrl: "https://a.example" }, t.needName],
    [{ label: "LAB", baseUrl: "https://a.example" }, t.sameName],
    [{ label: "Nas", baseUrl: "http://203.0.113.5" }, fill(t.problems.use_https)],
    [{ label: "Nas", baseUrl: "http://169.254.1.1" }, t.problems.not_local],
  ]) {
    assert.equal(await s.add(form), false);
    assert.equal(s.problem.value, problem, JSON.stringify(form));
  }
  assert.equal(client.calls.filter(([c]) => c === "providers_add").length, 0);
  assert.equal(await s.add({ label: "Nas", baseUrl: "http://192.168.1.20:8080/", models: "a, b\na", token: "" }), true);
  assert.deepEqual(client.calls.at(-1), ["providers_add", { provider: { label: "Nas", baseUrl: "http://192.168.1.20:8080", models: ["a", "b"] } }]);
  assert.equal(s.added.value, true);
  assert.deepEqual(s.servers.value.map((p) => p.id), ["lab", "nas"]);
  await s.add({ label: "Tok", baseUrl: "https://t.example", token: "K" });
  assert.equal(client.calls.at(-1)[1].provider.token, "K");
});

test("the app's refusals: an address becomes the problem line in the page's words, others the error line", async () => {
  let refusal;
  const s = createServersStore(scripted({ providers_list: new Error("gone"), providers_add: () => refusal }),
    { texts: () => ({ ...t, problems: { ...t.problems, provider_host: "AI-DIENST" } }) });
  await s.load();
  assert.deepEqual([s.read.value, s.unreadable.value], [true, true]);
  refusal = { kind: "invalid_setting", key: "baseUrl", reason: t.problems.provider_host };
  assert.equal(await s.add({ label: "X", baseUrl: "https://api.mistral.ai/v1" }), false);
  assert.deepEqual([s.problem.value, s.error.value, s.running.value], ["AI-DIENST", null, null]);
  refusal = { kind: "invalid_setting", key: "baseUrl", reason: "must be a plain address with no user, query or fragment" };
  await s.add({ label: "X", baseUrl: "https://10.0.0.7/?q" });
  assert.deepEqual([s.problem.value, s.error.value], [null, refusal.reason]);
});

test("tests: texts, the rejected mark and the status word", async () => {
  let answer;
  const client = scripted({ providers_list: { providers: [server(), server({ id: "off", label: "Off", enabled: false })] }, providers_test: () => answer });
  const s = createServersStore(client, { texts: () => t });
  await s.load();
  assert.equal(statusWord(s.servers.value[0], null, false, t), "Not checked yet");
  assert.equal(statusWord({ ...s.servers.value[0], answered: true }, null, false, t), "Connected", "it answered before this run");
  for (const [reply, text, status] of [
    [{ ok: true, models: [] }, "Connected.", "Connected"],
    [{ ok: true, models: ["x"] }, "Connected: 1 model (x)", "Connected"],
    [{ ok: false, reason: "timeout" }, "Can't reach the address.", "Can't reach"],
    [{ ok: false, reason: "rate_limited", retryAfterSeconds: 30 }, "The server says too many requests. Try again in 30 seconds.", "Connected"],
    [{ ok: false, reason: "rate_limited" }, "The server says too many requests. Try again in a moment.", "Connected"],
    [{ ok: false, reason: "key_rejected" }, "The server refused the token.", "Can't reach"],
    [{ ok: true, models: ["a", "b"] }, "Connected: 2 models (a)", "Connected"],
  ]) {
    answer = reply;
    await s.test("lab");
    const row = s.servers.value[0];
    assert.equal(s.tests.value.lab.text, text, JSON.stringify(reply));
    assert.equal(statusWord(row, s.tests.value.lab, false, t), status, JSON.stringify(reply));
    if (reply.reason === "key_rejected") assert.equal(row.tokenState, "rejected");
  }
  assert.deepEqual(s.servers.value[0].models, ["a", "b"]);
  assert.equal(s.servers.value[0].tokenState, "saved");
  const before = client.calls.length;
  assert.equal(await s.test("off"), null);
  assert.equal(client.calls.length, before);
  assert.equal(statusWord(s.servers.value[0], null, true, t), "Off");
});

test("remove drops the server and its result; a token change drops the result", async () => {
  const client = scripted({
    providers_list: { providers: [server(), server({ id: "b", label: "B" })] },
    providers_test: { ok: false, reason: "offline" }, providers_remove: null,
    providers_set_token: ({ id, token }) => server({ id, label: "B", hasToken: token !== "", tokenState: token ? "saved" : "none" }),
  });
  const s = createServersStore(client, { texts: () => t });
  await s.load();
  await s.test("lab");
  await s.test("b");
  assert.equal(await s.remove("lab"), true);
  assert.deepEqual([s.servers.value.map((p) => p.id), Object.keys(s.tests.value)], [["b"], ["b"]]);
  await s.setToken("b", "");
  assert.deepEqual([s.servers.value[0].hasToken, s.tests.value.b], [false, undefined]);
});

test("the chat screen's words for a server model", () => {
  const servers = [server(), server({ id: "off", label: "Off", enabled: false }), server({ id: "bad", label: "Bad", tokenState: "rejected" })];
  for (const [state, ref, want] of [
    [{ servers, localOnly: true }, "cloud:lab/m", "Local only is on, so Lab is not used."],
    [{ servers }, "cloud:lab/m", null],
    [{ servers }, { key: "cloud:gone/m", label: "Old" }, "Old was removed from Settings."],
    [{ servers: [], unreadable: true }, "cloud:gone/m", "Couldn't load your servers. Try again."],
    [{ servers }, "cloud:off/m", "Off is turned off in Settings."],
    [{ servers }, "cloud:bad/m", "Bad refused its token. Save it again in Settings."],
  ]) assert.equal(serverUnusable(state, ref, t), want, JSON.stringify(ref));
  assert.deepEqual([serverLabel(servers, "cloud:gone/m"), serverHost(servers, "cloud:lab/m")], ["gone", "127.0.0.1"]);
  assert.deepEqual([serverModelLine("Lab", "m", t), serverModelLine("Lab", "", t)], ["Your server: Lab · m", "Your server: Lab"]);
});

test("the chat screen's lines by the model pill for a server model", () => {
  const servers = [
    { id: "lab", label: "Lab", baseUrl: "http://127.0.0.1:9/v1", enabled: true, tokenState: "none", models: ["m"] },
    { id: "off", label: "Off", baseUrl: "http://127.0.0.1:9/v1", enabled: false, models: ["m"] },
  ];
  const file = [{ name: "a.txt" }];
  const stays = "This file is not sent to Lab. It stays on this device; use a local model to work with it.";
  for (const [state, ref, attachments, want] of [
    [{ servers, loaded: true }, "cloud:lab/m", [], []],
    [{ servers, loaded: true }, "cloud:lab/m", file, [{ kind: "fileStays", text: stays }]],
    [{ servers, loaded: true }, "cloud:off/m", [], [{ kind: "unusable", text: "Off is turned off in Settings." }]],
    [{ servers: [], loaded: false }, "cloud:gone/m", [], []],
    [{ servers: [], loaded: true }, "cloud:gone/m", [], [{ kind: "unusable", text: "gone was removed from Settings." }]],
    [{ servers: [], loaded: false, localOnly: true }, "cloud:lab/m", [],
      [{ kind: "unusable", text: "Local only is on, so lab is not used." }]],
    [{ servers, loaded: true, localOnly: true }, "cloud:lab/m", file,
      [{ kind: "unusable", text: "Local only is on, so Lab is not used." }, { kind: "fileStays", text: stays }]],
    [{ servers, loaded: true }, "local-model", file, []],
  ]) assert.deepEqual(serverNotices(state, ref, attachments, t), want, `${ref} ${JSON.stringify(state)}`);
  assert.match(serverNotices({ servers: [], loaded: true, unreadable: true }, "cloud:lab/m", [], t)[0].text, /^Couldn't load/);
});
