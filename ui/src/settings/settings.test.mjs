// node --test: the settings search's ranking and jumps, which section a
// route shows, the section list's filtering, and what the start-up report
// means for the problem banner and the verdict.
import test from "node:test";
import assert from "node:assert/strict";
import { search, withoutRepeats, matchingIds, jumpTarget, applies, shownLabel, INDEX } from "./search-index.js";
import { registerTranslations, setLanguage } from "../strings/language.js";
import { LANGS } from "../strings/i18n.js";
import { shownFor, visibleGroups, SECTION_IDS } from "./sections.js";
import { outcome, problems, verdict, bannerText, adjusted } from "./startup-reading.js";
import english from "../strings/en/settings.js";
import { defaultModelOptions } from "./basic-rules.js";
import { unreadableNames, settingLabel, settingLabels, LABELLED_MEMBERS, PRIVATE_WHEN_UNREADABLE } from "./unreadable.js";
import { readFileSync } from "node:fs";

const flags = (...on) => (f) => on.includes(f);

test("the index holds every section, then the 81 rows, ids unique per kind", () => {
  const sections = INDEX.filter((e) => e.kind === "section");
  const rows = INDEX.filter((e) => e.kind === "row");
  assert.deepEqual(sections.map((e) => e.id), SECTION_IDS);
  assert.equal(rows.length, 81);
  assert.equal(new Set(rows.map((e) => e.id)).size, 81);
  assert.deepEqual(rows.filter((r) => r.section === "devices").map((r) => r.id),
    ["devices-switch", "devices-discoverable", "devices-connect", "sync-what", "sync-mobile-data", "sync-frequency"]);
  assert.ok(rows.every((r) => SECTION_IDS.includes(r.section)), "every row belongs to a known section");
});

test("search ranks exact, then prefix, then label words, then anywhere", () => {
  const ids = (q, env) => search(q, env).map((r) => `${r.kind[0]}:${r.id}:${r.rank}`);
  for (const [query, env, want] of [
    // Rows before sections at one rank.
    ["theme", {}, ["r:theme:0", "r:theme-pack:1"]],
    ["  THEME ", {}, ["r:theme:0", "r:theme-pack:1"]],
    ["wifi hotspot", {}, ["s:devices:3"]],
    ["", {}, []],
    ["zzzz", {}, []],
    // Curly quotes read as straight ones.
    ["device’s backup", { mac: true }, ["r:device-backup:3"]],
    // The device backup switch is the Mac's alone.
    ["device’s backup", {}, []],
  ]) {
    const got = ids(query, env);
    assert.deepEqual(got.slice(0, want.length), want, query);
    if (want.length === 0) assert.deepEqual(got, [], query);
  }
  // A section whose label matches ranks after the rows of the same rank.
  assert.deepEqual(search("privacy").slice(0, 2).map((r) => `${r.kind}:${r.id}`), ["section:privacy", "section:receipt"]);
  assert.equal(search("e").length, 8, "at most eight results");
});

test("every section and row is found by the words the page shows, in each language, and by common words", async () => {
  const everything = { mac: true, flagOn: () => true };
  const firstIds = (q) => search(q, everything).map((r) => r.id);
  for (const [query, want] of [
    ["assistants", "assistants-view"], ["assistant", "assistants-view"], ["api key", "developer-keys"],
    ["circuit", "theme-pack"], ["holo", "theme-pack"], ["wipe", "erase"], ["openapi", "apis"], ["général", "general"],
  ]) assert.ok(firstIds(query).slice(0, 3).includes(want), `${query}: ${firstIds(query)}`);
  assert.equal(jumpTarget(search("assistants")[0]).hash, "#/assistants");
  assert.ok(matchingIds(search("assistants")).has("assistants"));
  try {
    for (const code of LANGS) {
      if (code !== "en") registerTranslations(code, (await import(`../strings/${code}/index.js`)).default);
      await setLanguage(code);
      const lost = INDEX.filter((e) => applies(e, everything))
        .filter((e) => !search(shownLabel(e), everything).some((r) => r.id === e.id && r.kind === e.kind));
      assert.deepEqual(lost.map((e) => `${e.id}: ${shownLabel(e)}`), [], code);
    }
    await setLanguage("ar");
    const erase = search("مسح", everything)[0];
    assert.deepEqual([erase.id, shownLabel(erase)], ["erase", "مسح كل شيء على هذا الحاسوب"]);
    assert.equal(shownLabel(search("المساعدون", everything)[0]), "المساعدون");
    // A word of a heading the page shows, without its article.
    const restore = search("استعادة", everything)[0];
    assert.deepEqual([restore.id, shownLabel(restore), jumpTarget(restore).element], ["restore", "الاستعادة من نسخة احتياطية", "restore-row"]);
  } finally {
    await setLanguage("en");
  }
});

test("entries that do not apply are never found", () => {
  const found = (q, env) => search(q, env).map((r) => r.id);
  assert.ok(!found("web search").includes("web-search"), "web search rows wait for their flag");
  assert.ok(found("web search", { flagOn: flags("web_search") }).includes("web-search"));
  assert.ok(!found("scheduled tasks").includes("notif-schedules"));
  assert.ok(found("scheduled tasks", { flagOn: flags("schedules") }).includes("notif-schedules"));
  assert.ok(!found("storage protection").includes("storage-protection"), "off the Mac");
  assert.ok(!found("quick ask", { device: "tablet" }).includes("quick-ask"));
  assert.ok(found("send a message", { device: "tablet" }).includes("send-key"));
  assert.ok(!found("send a message", { device: "phone" }).includes("send-key"));
  assert.ok(!found("tool servers").includes("tools"));
  assert.ok(found("tool servers", { flagOn: flags("mcp_oauth") }).includes("tools"));
});

test("jumps: a route row navigates, a row marks its element, a section scrolls to itself", () => {
  const first = (q) => search(q)[0];
  assert.deepEqual(jumpTarget(first("network")), { hash: "#/network" });
  assert.deepEqual(jumpTarget(first("font size") ?? first("text size")), { hash: "#/settings/chat", section: "chat", element: "font-size-row" });
  assert.deepEqual(jumpTarget(search("when tolvar notices a fact")[0]), { hash: "#/settings/personalize", section: "personalize", element: "memory-save-mode-row" });
  assert.deepEqual(jumpTarget(search("sharing")[0]), { hash: "#/settings/devices", section: "devices", element: null });
  // The words a person types: the backup, the webhooks block, and tool
  // servers (found as left out while their flag is off).
  for (const [query, env, want] of [
    ["backup", {}, { hash: "#/settings/export", section: "export", element: null }],
    ["webhook", {}, { hash: "#/settings/developer", section: "developer", element: "webhooks-row" }],
    ["MCP", {}, { hash: "#/settings/about", section: "about", element: "about-not-in-build-row" }],
    ["schedule", { flagOn: flags("schedules") }, { hash: "#/schedules" }],
    ["Schedules", { flagOn: flags("schedules") }, { hash: "#/schedules" }],
    ["terms", {}, { hash: "#/settings/about", section: "about", element: null }],
  ]) assert.deepEqual(jumpTarget(search(query, env)[0]), want, query);
  assert.ok(!search("schedules").some((r) => r.id === "schedules-view"), "the schedules screen waits for its flag");
  assert.ok(matchingIds(search("schedule", { flagOn: flags("schedules") })).has("schedules"));
  assert.ok(search("mcp", { flagOn: flags("mcp_oauth") }).some((r) => r.id === "tools"));
  // The list keeps route rows by their own id.
  assert.ok(matchingIds(search("network")).has("network"));
});

test("repeats: one result per section and label", () => {
  const rows = [
    { id: "a", section: "about", label: "Feedback", kind: "row" },
    { id: "feedback", section: "feedback", label: "Feedback", kind: "section" },
    { id: "b", section: "about", label: " feedback ", kind: "row" },
  ];
  assert.deepEqual(withoutRepeats(rows).map((r) => r.id), ["a", "feedback"]);
});

test("which section a route shows", () => {
  const wide = { wide: true };
  const narrow = { wide: false };
  const touch = { wide: false, profile: "touch" };
  for (const [route, env, want] of [
    [{ view: "settings", param: "danger" }, narrow, { embedded: null, section: "recovery" }],
    [{ view: "settings", param: "nonsense" }, wide, { embedded: null, section: "general" }],
    [{ view: "settings", param: "nonsense" }, narrow, { embedded: null, section: null }],
    [{ view: "settings", param: null }, narrow, { embedded: null, section: null }],
    [{ view: "settings", param: "shortcuts" }, touch, { embedded: null, section: null }],
    [{ view: "settings", param: "shortcuts" }, wide, { embedded: null, section: "shortcuts" }],
    [{ view: "settings", param: "tools" }, wide, { embedded: null, section: "general" }],
    [{ view: "settings", param: "tools" }, { wide: true, flagOn: flags("mcp_oauth") }, { embedded: null, section: "tools" }],
    [{ view: "network", param: null }, wide, { embedded: "network", section: null }],
  ]) {
    assert.deepEqual(shownFor(route, env), want, JSON.stringify([route, env]));
  }
});

test("the section list hides rows not offered and, while searching, rows without a match", () => {
  const rowIds = (env, matching) => visibleGroups(env, matching).flatMap((g) => g.rows.map((r) => r.id));
  const all = rowIds({ profile: "pointer" });
  assert.ok(!all.includes("schedules") && !all.includes("tools") && !all.includes("feedback"));
  assert.ok(rowIds({ profile: "pointer", flagOn: flags("schedules") }).includes("schedules"));
  assert.ok(!rowIds({ profile: "touch" }).includes("shortcuts"));
  const groups = visibleGroups({ profile: "pointer" }, matchingIds(search("network")));
  assert.ok(groups.flatMap((g) => g.rows.map((r) => r.id)).includes("network"));
  assert.ok(groups.every((g) => g.rows.length > 0), "an emptied group is not shown");
  assert.deepEqual(rowIds({ profile: "pointer" }, matchingIds(search("app lock"))), ["app-lock"]);
});

const t = english.problems;
const base = { starting: false, already_running: false, lock_unavailable: false, disk_space: { status: "sufficient" }, schema: { kind: "ok" }, interrupted_operations: { kind: "ok", operations: [] }, engine: { kind: "ok" }, custody: { applicable: false } };
const op = (type, extra = {}) => ({ id: type, operation_type: type, last_completed_step: "x", entity_name: "", ...extra });

test("outcome, problems and verdict per report kind", () => {
  for (const [name, change, want] of [
    ["clean", {}, { outcome: "operational", problems: [], verdict: "on_computer" }],
    ["starting", { starting: true }, { outcome: "operational", problems: [], verdict: "checking" }],
    ["already running", { already_running: true }, { outcome: "blocked:already_running", problems: [t.blocked], verdict: "needs_attention" }],
    ["lock", { lock_unavailable: true }, { outcome: "blocked:lock_unavailable", problems: [t.blocked], verdict: "needs_attention" }],
    ["disk", { schema: null, disk_space: { status: "unknown" } }, { outcome: "blocked:disk_space", problems: [t.blocked], verdict: "needs_attention" }],
    ["schema", { schema: { kind: "corrupted" } }, { outcome: "blocked:schema", problems: [t.blocked], verdict: "needs_attention" }],
    ["ops unreadable", { interrupted_operations: { kind: "read_failed" } }, { outcome: "blocked:interrupted_operations_unreadable", problems: [t.blocked], verdict: "needs_attention" }],
    ["engine missing", { engine: { kind: "not_found" } }, { outcome: "operational", problems: [t.engineMissing], verdict: "needs_attention" }],
    ["engine failed", { engine: { kind: "version_mismatch" } }, { outcome: "operational", problems: [t.engine], verdict: "needs_attention" }],
    ["engine checking", { engine: { kind: "checking" } }, { outcome: "operational", problems: [], verdict: "checking" }],
    ["no model", { engine: { kind: "no_model_selected" } }, { outcome: "operational", problems: [], verdict: "on_computer" }],
    ["waiting reading", { interrupted_operations: { kind: "ok", operations: [op("extraction_run", { last_completed_step: "candidates_pending" })] } }, { outcome: "operational", problems: [], verdict: "on_computer" }],
    ["forget", { interrupted_operations: { kind: "ok", operations: [op("forget")] } }, { outcome: "operational", problems: [t.didNotFinish.forget], verdict: "needs_attention" }],
    ["named reading", { interrupted_operations: { kind: "ok", operations: [op("extraction_run", { entity_name: "Lease.pdf" })] } }, { outcome: "operational", problems: ["A document reading stopped: Lease.pdf."], verdict: "needs_attention" }],
    ["unnamed reading", { interrupted_operations: { kind: "ok", operations: [op("extraction_run", { entity_name: "chat message 12" })] } }, { outcome: "operational", problems: [t.readingStopped], verdict: "needs_attention" }],
    ["uuid reading", { interrupted_operations: { kind: "ok", operations: [op("extraction_run", { entity_name: "3f2b8c1e-0d4a-4b8e-9c1f-2a3b4c5d6e7f.txt" })] } }, { outcome: "operational", problems: [t.readingStopped], verdict: "needs_attention" }],
    ["custody", { custody: { applicable: true, encryption_on: true, screen_lock_ok: false, backup_excluded: true } }, { outcome: "operational", problems: [t.custody], verdict: "needs_attention" }],
  ]) {
    const report = { ...base, ...change };
    const out = outcome(report);
    assert.equal(out.kind === "blocked" ? `blocked:${out.reason}` : out.kind, want.outcome, name);
    assert.deepEqual(problems(report, { t, storageProtection: true }).map((p) => p.text), want.problems, name);
    assert.equal(verdict(report, { storageProtection: true }), want.verdict, name);
  }
  const unverified = { ...base, custody: { applicable: true } };
  assert.deepEqual(problems(unverified, { t, storageProtection: false }), [], "custody is a problem only with storage protection on");
  // Nor does it make the verdict: nothing listed, nothing said to need attention.
  assert.equal(verdict(unverified, { storageProtection: false }), "on_computer");
  assert.equal(adjusted({ ...base, engine: { kind: "no_model_selected" } }, true).engine.kind, "ok");
});

test("the banner reads the first problem and how many more", () => {
  const three = [{ text: "One." }, { text: "Two." }, { text: "Three." }];
  assert.equal(bannerText(three, english.more), "One. And 2 more.");
  assert.equal(bannerText(three.slice(0, 1), english.more), "One.");
  assert.equal(bannerText([], english.more), "");
});

test("a custom search address: https anywhere, http only to this computer or the local network", async () => {
  const { searchAddressOk, serviceChoice, SEARCH_PRESETS } = await import("./web-search.js");
  for (const [address, ok] of [
    ["http://192.168.1.20:8080/search", true],
    ["http://[fd12::1]/search", true],
    ["http://localhost:8888/search", true],
    ["https://search.example.org/search", true],
    // A name that merely starts like a private IPv6 range is a public host.
    ["http://fdexample.org/search", false],
    ["http://fc.example.org/search", false],
    ["http://8.8.8.8/search", false],
    ["https://ann:secret@search.example.org/search", false],
    ["https://ann@search.example.org/search", false],
    ["https://search example.org/search", false],
    ["search.example.org", false],
  ]) {
    assert.equal(searchAddressOk(address), ok, address);
  }
  assert.deepEqual([serviceChoice(""), serviceChoice(SEARCH_PRESETS.mojeek), serviceChoice("http://localhost/search")], ["", SEARCH_PRESETS.mojeek, "custom"]);
});

test("idle unload choices keep a stored odd value in order; text size is clamped", async () => {
  const { idleOptions, fontSizeOf } = await import("./basic-rules.js");
  const labels = idleOptions(45, english.general).map((o) => o.label);
  assert.deepEqual(labels.slice(4, 8), ["After 30 minutes", "After 45 minutes", "After 1 hour", "After 2 hours"]);
  assert.equal(labels[0], "Never");
  assert.equal(idleOptions(60, english.general).length, 10, "a listed value adds nothing");
  for (const [given, want] of [[9, 10], [25, 24], ["17.6", 18], ["x", 15]]) assert.equal(fontSizeOf(given), want, String(given));
});

test("app lock: password lengths count code points; idle words", async () => {
  const { passwordProblem } = await import("../shell/app-lock.js");
  const { idleLabel, LOCK_IDLE_MINUTES } = await import("./applock-rules.js");
  const t = (await import("../strings/en/app-lock.js")).default;
  for (const [pw, again, want] of [
    ["😀".repeat(8), "😀".repeat(8), null],
    ["seven77", "seven77", t.tooShort],
    ["x".repeat(257), "x".repeat(257), t.tooLong],
    ["x".repeat(256), "x".repeat(256), null],
    ["password1", "password2", t.mismatch],
  ]) {
    assert.equal(passwordProblem(pw, again), want, `${[...pw].length} code points`);
  }
  assert.deepEqual(LOCK_IDLE_MINUTES.map((n) => idleLabel(n, english.applock)), ["1 minute", "5 minutes", "15 minutes", "30 minutes", "1 hour", "4 hours"]);
});

test("erase asks for the trimmed word ERASE exactly", async () => {
  const { eraseAllowed } = await import("./erase-rules.js");
  for (const [typed, ok] of [["ERASE", true], [" ERASE ", true], ["erase", false], ["ERASED", false], ["", false], [null, false]]) {
    assert.equal(eraseAllowed(typed), ok, String(typed));
  }
});

test("the default model is named, never shown as an object", () => {
  const t = english.general ?? english.language;
  const installed = [{ id: "tiny", name: "Tiny Chat" }];
  for (const [stored, value, extra] of [
    [null, "", null],
    [{ provider: "local", model: "tiny" }, "tiny", null],
    [{ provider: "local", model: "qwen3-0.6b", label: "Qwen3 0.6B" }, "qwen3-0.6b", "Qwen3 0.6B (not installed)"],
    [{ provider: "local", model: "qwen3-0.6b" }, "qwen3-0.6b", "qwen3-0.6b (not installed)"],
    [{ provider: "local", model: "big" }, "big", "Big Server Model (not installed)"],
    [{ provider: "cloud:home", model: "big" }, "cloud:home/big", "big (not installed)"],
    ["tiny", "tiny", null],
  ]) {
    const { value: got, options } = defaultModelOptions(stored, installed, t, { big: "Big Server Model" });
    assert.equal(got, value, JSON.stringify(stored));
    assert.deepEqual(options.slice(2).map((o) => o.label), extra ? [extra] : [], JSON.stringify(stored));
    assert.ok(options.every((o) => typeof o.label === "string" && !o.label.includes("[object")));
  }
  // An imported file's name reads as everywhere else, not as the file.
  const { options } = defaultModelOptions(null, [{ id: "local-1", name: "tiny-chat", displayName: "Tiny Chat" }], t);
  assert.equal(options[1].label, "Tiny Chat");
});

test("a saved value that cannot be read is named by its row's name, once, else by the app's name", () => {
  const labels = { memoryCapture: "Save to memory", memorySaveMode: "Save to memory", language: "Language" };
  const why = "setting memory_capture was not changed: the stored value cannot be read: expected ident at line 1 column 2";
  for (const [record, want] of [
    [{ theme: "dark", unreadable: [`memoryCapture: ${why}`] }, ["Save to memory"]],
    [{ unreadable: ["memoryCapture: a", "memorySaveMode: b", "voiceRate: c", "language: d"] }, ["Save to memory", "voiceRate", "Language"]],
    [{ theme: "dark" }, []],
    [{ unreadable: "memoryCapture: a" }, []],
    [null, []],
  ]) assert.deepEqual(unreadableNames(record, labels), want, JSON.stringify(record));
});

test("an unreadable privacy switch is named apart from those back at their default", () => {
  const record = { unreadable: ["localOnly: a", "language: b", "includeInDeviceBackup: c", "quickPrompts: d", "checkForUpdates: e"] };
  const labels = { language: "Language", localOnly: "Local only" };
  assert.deepEqual(unreadableNames(record, labels, "private"), ["Local only", "includeInDeviceBackup", "checkForUpdates"]);
  assert.deepEqual(unreadableNames(record, labels, "default"), ["Language", "quickPrompts"]);
  // Each switch that reads as its more private value is named apart, the memory one too.
  const switches = { unreadable: ["localOnly: a", "webSearch: b", "webSearchUnmasked: c", "memoryInChats: d", "fontSize: e"] };
  assert.deepEqual(unreadableNames(switches, settingLabels(), "private"),
    ["Local only", "Web search", "Mask personal details before web search", "Use memory"]);
  assert.deepEqual(unreadableNames(switches, settingLabels(), "default"), ["Text size"]);
});

// The members the core names when their saved value cannot be read: every
// one it reads for the page, as its reader lists them.
const coreMembers = () => [...readFileSync(new URL("../../../core/src/settings/view.cpp", import.meta.url), "utf8")
  .matchAll(/TRY\(take\("([A-Za-z]+)"/g)].map((m) => m[1]);

test("every setting the core can name as unreadable has its name on the page, in every language", async () => {
  const members = coreMembers();
  assert.ok(members.length >= 50, `the core's reader was not found: ${members.length}`);
  assert.deepEqual([...LABELLED_MEMBERS].sort(), [...members].sort(), "one name per member the core names, and none other");
  for (const m of PRIVATE_WHEN_UNREADABLE) assert.ok(members.includes(m), m);
  const english = Object.fromEntries(members.map((m) => [m, settingLabel(m)]));
  try {
    for (const code of LANGS) {
      if (code !== "en") registerTranslations(code, (await import(`../strings/${code}/index.js`)).default);
      await setLanguage(code);
      const names = members.map((m) => [m, settingLabel(m)]);
      for (const [m, name] of names) {
        assert.equal(typeof name, "string", `${code} ${m}`);
        assert.ok(name.trim() !== "" && name !== m && !name.includes("{"), `${code} ${m}: ${name}`);
        // The page's language, not the English table's words.
        if (["ar", "ur", "hi", "ja", "zh-Hans"].includes(code)) assert.doesNotMatch(name, /[A-Za-z]/, `${code} ${m}: ${name}`);
      }
      if (code !== "en") assert.ok(names.filter(([m, n]) => n !== english[m]).length >= members.length - 2, `${code} names in English`);
      // All damaged at once, every member is named, and none by its key.
      const all = { unreadable: members.map((m) => `${m}: x`) };
      const listed = [...unreadableNames(all, settingLabels(), "default"), ...unreadableNames(all, settingLabels(), "private")];
      for (const m of members) assert.ok(!listed.includes(m), `${code} names ${m} by its key`);
    }
  } finally {
    setLanguage("en");
  }
});
