// node --test: the sentences the error texts and the start-up readings
// make leave no English behind in Arabic, also when the app's own words
// (always English) come with the failure.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage({ navigator: { languages: ["ar"], language: "ar", platform: "Linux x86_64", userAgent: "" } });
const { setLanguage, registerTranslations } = await import("./language.js");
registerTranslations("ar", (await import("./ar/index.js")).default);
const { errorText, modelsErrorText, settingsErrorText, conversationsErrorText, KIND_SENTENCES } = await import("../ipc/errors.js");
const { engineSentence } = await import("../chat/engine-sentence.js");
const { fixFor, blockedMessage, operationLine } = await import("../settings/reset-rules.js");
const english = (await import("./en/errors.js")).default;
const { decisionErrorText, commitmentErrorText, dueText, summaryText } = await import("../chat/proposals.js");
const { proposalText } = await import("./tables/proposals.js");

// As the window walk reads a screen: two Latin words in a row make a
// sentence; the app's name is left out.
const NAMES = /\bTolvar\b/g;
const sentenceIn = (text) => String(text).replace(NAMES, " ").match(/[A-Za-z][a-z]+(?:[ ,'’][A-Za-z][a-z]+){1,}/)?.[0] ?? null;

function englishLeft(cases) {
  const left = [];
  for (const [name, text] of cases) {
    const found = sentenceIn(text);
    if (found) left.push(`${name}: ${found}`);
  }
  return left;
}

test("failures read in Arabic whatever English the app sent with them", () => {
  setLanguage("ar");
  const details = { message: "the model file is short", reason: "is not a theme pack", detail: "disk I/O error" };
  const cases = [];
  for (const kind of Object.keys(KIND_SENTENCES)) {
    for (const [fn, say] of [["errorText", errorText], ["modelsErrorText", modelsErrorText], ["settingsErrorText", settingsErrorText],
      ["conversationsErrorText", conversationsErrorText]]) {
      cases.push([`${fn}(${kind})`, say({ kind, ...details, key: "themePack" })], [`${fn}(${kind}, bare)`, say({ kind })]);
    }
  }
  cases.push(
    ["picture refused", engineSentence("picture_refused", "scan.webp").sentence],
    ["engine refused", engineSentence("http", "HTTP 400: {\"error\":{\"message\":\"the prompt is empty\"}}").sentence],
    ["unsupported model", errorText({ kind: "unsupported_model", architecture: "unknown model architecture (type qwen3moe)" })],
    ["port taken", settingsErrorText({ kind: "local_api_port_taken", port: 1337 })],
    ["thread list", conversationsErrorText({ kind: "store_unavailable" }, { threadList: true })],
    ["unknown kind", errorText({ kind: "mystery" })],
  );
  assert.deepEqual(englishLeft(cases), []);
  // The kind's own sentence, not a generic one.
  assert.equal(errorText({ kind: "too_long", message: "text over 4000 characters" }), "هذا طويل جدًا.");
});

test("a chat server's failure reads in Arabic, with the app's words kept as details", () => {
  setLanguage("ar");
  const raw = "provider not reachable: the server could not be reached";
  const cases = Object.keys(english.server).map((kind) => [kind, engineSentence(kind, raw).sentence]);
  assert.deepEqual(englishLeft(cases), []);
  assert.deepEqual(engineSentence("offline", raw), { sentence: "تعذّر الوصول إلى الخادم. تحقّق من اتصالك.", form: "engine", details: raw });
  // In English the app's own sentence stands: it names the server.
  setLanguage("en");
  const named = "Home box could not be reached. Check your connection.";
  assert.deepEqual(engineSentence("offline", named), { sentence: named, form: "engine", details: null });
});

test("start-up's fixes, blocked sentences and interrupted operations read in Arabic", () => {
  setLanguage("ar");
  const ok = { schema: { kind: "ok" }, disk_space: { status: "sufficient" }, engine: { kind: "ok" } };
  const reports = [
    { ...ok, already_running: true },
    { ...ok, lock_unavailable: true },
    { ...ok, schema: null, disk_space: { status: "insufficient", required_bytes: 5e8, available_bytes: 1e8 } },
    { ...ok, schema: null, disk_space: { status: "unknown" } },
    { ...ok, interrupted_operations: { kind: "read_failed" } },
    ...["corrupted", "migration_failed", "timed_out"].map((kind) => ({ ...ok, schema: { kind, after_secs: 300 } })),
    { ...ok, schema: { kind: "newer_than_supported", on_disk: 9, supported: 7 } },
    ...["at_rest_missing_key", "at_rest_no_keychain", "other"].map((code) => ({ ...ok, schema: { kind: "open_failed", code } })),
  ];
  const cases = [];
  for (const report of reports) {
    cases.push([`blocked ${JSON.stringify(report.schema)}`, blockedMessage(report)]);
    for (const kind of ["engine", "custody", "interrupted", "other"]) {
      const fix = fixFor([{ kind }], { ...report, engine: { kind: kind === "engine" ? "not_found" : "ok" } });
      cases.push([`fix ${kind}`, fix.text], [`fix link ${kind}`, fix.link?.label ?? ""]);
    }
  }
  const now = new Date(2026, 11, 28, 12, 0);
  for (const [type, step] of [["export", "writing"], ["forget", "removed"], ["correction_review", "reviewing"], ["extraction_run", "started"], [null, "failed"]]) {
    for (const at of [new Date(2026, 11, 28, 9, 5), new Date(2026, 11, 27, 9, 5), new Date(2025, 2, 3, 8, 0)]) {
      cases.push([`${type} ${step}`, operationLine({ operation_type: type, last_completed_step: step, started_at: at.getTime() }, now)]);
    }
  }
  const left = englishLeft(cases);
  assert.deepEqual(left, []);
  assert.ok(blockedMessage(reports[2]).includes("477"), blockedMessage(reports[2]));
});

test("a models notice made in one language goes when the language changes", async () => {
  setLanguage("en");
  const { modelsStore } = await import("../models/stores.js");
  const models = modelsStore();
  models.info("tiny-chat is in your library.");
  setLanguage("ar");
  assert.equal(models.notice.value, null);
});

test("a proposal's refusals and a promise's due day read in Arabic", () => {
  setLanguage("ar");
  const classes = ["private_key_material", "api_token_or_credential", "payment_card_number", "government_identifier", "bank_login"];
  const app = { reason: "storage protection is on", detail: "disk I/O error" };
  const decisions = [...classes.map((c) => ({ kind: "tier1_rejected", class: c })), { kind: "tier1_rejected" },
    ...["write_blocked", "storage_failure", "empty_content", "missing_edited_content", "unknown_candidate", "candidate_not_quarantined",
      "store_unavailable", "not_implemented", "unknown_thread", "made_up_kind"].map((kind) => ({ kind, ...app }))];
  const commitments = [...classes.map((c) => ({ kind: "tier1_rejected", class: c })),
    ...["what", "to_whom", "due_date"].flatMap((field) => [{ kind: "missing_commitment_field", field }, { kind: "invalid_commitment_field", field }]),
    ...["invalid_due_date", "invalid_link_target", "store_unavailable", "storage_failure", "write_blocked", "made_up_kind"]
      .map((kind) => ({ kind, value: "2026-02-31", ...app }))];
  const cases = [
    ...decisions.map((e) => [`decision ${JSON.stringify(e)}`, decisionErrorText(e)]),
    ...commitments.map((e) => [`commitment ${JSON.stringify(e)}`, commitmentErrorText(e)]),
  ];
  assert.deepEqual(englishLeft(cases), []);
  // A field is named in Arabic, not by the app's id.
  assert.ok(!/[A-Za-z_]{2,}/.test(commitmentErrorText({ kind: "missing_commitment_field", field: "to_whom" }).replace(NAMES, "")));
  // A month name is one Latin word, which the sentence check lets through.
  for (const date of ["2026-02-31", "2026-01-02", "2026-12-09"]) {
    const due = dueText(date, proposalText);
    assert.ok(!/[A-Za-z]/.test(due), due);
  }
  // The day as written, though February has no 31st.
  const feb31 = dueText("2026-02-31", proposalText);
  assert.ok(feb31.startsWith("الموعد ") && feb31.includes("فبراير") && feb31.includes(new Intl.NumberFormat("ar").format(31)), feb31);
  const line = summaryText({ what: "send the slides", toWhom: "me", dueDate: "2026-01-02" }, proposalText);
  assert.ok(!/[A-Za-z]/.test(line.replace("send the slides", "")), line);
});

test("the people screen's refusals and the reminders' due groups read in Arabic", async () => {
  setLanguage("ar");
  const people = await import("../people/people-store.js");
  const { dueBuckets } = await import("../ledger/ledger-store.js");
  const errors = [{ kind: "store_unavailable" }, { kind: "storage_failure", detail: "disk I/O error" }, { kind: "write_blocked", reason: "paused" },
    { kind: "invalid_commitment_field", field: "into" }, { kind: "invalid_commitment_field", field: "alias" },
    { kind: "commitment_not_open", status: "deleted" }, { kind: "commitment_not_open", status: "done" }, { kind: "unknown_commitment" },
    { kind: "mystery", message: "the app's own words" }];
  const cases = errors.flatMap((e) => [
    [`read ${e.kind}`, people.describePeopleReadFailure(e, errorText)], [`merge ${e.kind}`, people.describeMergeRefusal(e, errorText)],
    [`separate ${e.kind}`, people.describeSeparateFailure("Sammy", e, errorText)], [`direction ${e.kind}`, people.describeDirectionRefusal(e, errorText)],
  ]);
  const failing = { call: async () => { throw { kind: "storage_failure", detail: "disk I/O error" }; } };
  const s = people.createPeopleStore(failing, { clientText: errorText });
  await s.loadPeople();
  await s.openPerson("Dana");
  cases.push(["people list", s.peopleError.value], ["person", s.person.value.message]);
  const open = (id, due) => ({ commitment: { commitment_id: id, what: "w", to_whom: "Ann", due_date: due, status: "open" }, flags: [] });
  for (const b of dueBuckets([open("a", "2026-12-01"), open("b", "2026-12-28"), open("c", "2026-12-30"), open("d", "2027-03-01")], "2026-12-28")) {
    cases.push([`bucket ${b.key}`, b.title]);
  }
  assert.equal(cases.length, errors.length * 4 + 6);
  assert.deepEqual(englishLeft(cases), []);
});

test("the starting screen's line reads in Arabic, also when start-up stopped with the store's own words", async () => {
  setLanguage("ar");
  const { startupWords } = await import("../app/startup-words.js");
  const schemas = [
    { kind: "corrupted", detail: "*** in database main ***" }, { kind: "newer_than_supported", on_disk: 9, supported: 7 },
    { kind: "migration_failed" }, { kind: "timed_out", after_secs: 120 },
    ...["at_rest_missing_key", "at_rest_no_keychain", "at_rest_key_needs_prompt", "at_rest_open_failed", undefined].map((code) => ({
      kind: "open_failed", code, detail: "The key kept on this device doesn't open your data. Your data is unchanged.",
    })),
    { kind: "open_failed", detail: "disk I/O error" },
  ];
  const cases = [
    ["starting", startupWords({ starting: true })], ["already running", startupWords({ starting: false, already_running: true })],
    ["ready", startupWords({ starting: false, schema: { kind: "ok" } })],
    ...schemas.map((schema) => [JSON.stringify(schema), startupWords({ starting: false, schema })]),
  ];
  assert.deepEqual(englishLeft(cases), []);
  assert.ok(!/[A-Za-z]/.test(startupWords({ starting: true }) + startupWords({ starting: false, schema: { kind: "ok" } })));
});

test("a schedule run's kept lines read in Arabic", async () => {
  setLanguage("ar");
  const { LINES, readLine, shownRunLine } = await import("../schedules/schedule-runner.js");
  const { schedulesText } = await import("./tables/schedules.js");
  const kept = [...Object.values(LINES), readLine(1, 0), readLine(0, 2), readLine(3, 4)];
  assert.deepEqual(englishLeft(kept.map((line) => [line, shownRunLine(line, schedulesText)])), []);
  assert.equal(shownRunLine(readLine(3, 4), schedulesText), "قرأ: 3 مستحقة اليوم، 4 متأخرة");
  // A line the runner did not write stays as it was kept.
  assert.equal(shownRunLine("كتب الخادم هذا", schedulesText), "كتب الخادم هذا");
});

test("the speech model list's failure and a dictation that failed without words read in Arabic", async () => {
  setLanguage("ar");
  const { createDictation } = await import("../voice/dictation.js");
  const { speechErrorText } = await import("../voice/speech-text.js");
  const { voiceText } = await import("./tables/voice.js");
  const d = createDictation({ call: async () => { throw { kind: "storage_failure", message: "the speech list is unreadable" }; } });
  await d.loadStatus();
  d.setNotice({});
  const cases = [["list", d.statusError.value], ["notice", speechErrorText(d.notice.value, voiceText)]];
  assert.ok(cases.every(([, text]) => typeof text === "string" && text !== ""), JSON.stringify(cases));
  assert.deepEqual(englishLeft(cases), []);
});

test("the storage-protection refusal in a chat reads in Arabic", async () => {
  setLanguage("ar");
  const { chatErrorText, reduceReply, EMPTY_REPLY } = await import("../chat/reply.js");
  const custody = "storage custody is not verified";
  const cases = [
    ["bare refusal", chatErrorText({ kind: "write_blocked" })],
    ["named refusal", chatErrorText({ kind: "storage_failure", message: custody })],
    ["reply error", reduceReply(EMPTY_REPLY, { type: "error", kind: "engine", message: custody }).error?.message ?? ""],
  ];
  assert.deepEqual(englishLeft(cases), []);
  assert.ok(cases.every(([, text]) => text.includes("حماية التخزين")), JSON.stringify(cases));
});

test("the app's own tools are named in Arabic, every one the core defines; a server's tool keeps its own title", async () => {
  setLanguage("ar");
  const { readFileSync, readdirSync } = await import("node:fs");
  const { toolTitle } = await import("../tools/tool-names.js");
  const englishNames = (await import("./en/tools.js")).default.names;
  const folder = new URL("../../../core/src/tools/", import.meta.url);
  const titles = readdirSync(folder).filter((f) => f.endsWith(".cpp"))
    .flatMap((f) => [...readFileSync(new URL(f, folder), "utf8").matchAll(/\.title = "([^"]+)"/g)].map((m) => m[1]));
  assert.ok(titles.length >= 7, titles.join(", "));
  for (const title of titles) assert.ok(Object.values(englishNames).includes(title), `no name for "${title}"`);
  const cases = Object.entries(englishNames).flatMap(([name, title]) => [
    [`${name} listed`, toolTitle({ name, title, source: { kind: "built_in" } })],
    [`${name} logged`, toolTitle({ name, title, source: "builtin" })],
  ]);
  assert.deepEqual(englishLeft(cases), []);
  assert.equal(toolTitle({ name: "web_search", title: "Search the web", source: { kind: "mcp", server_id: "s1" } }), "Search the web");
  assert.equal(toolTitle({ name: "web_search", title: "Search the web", source: "mcp:s1" }), "Search the web");
});

test("a reminder for the person themself reads as this page's word for them, whichever page it was made on", async () => {
  const { SELF_WORDS, shownWho } = await import("../ledger/ledger-store.js");
  const { LANGS } = await import("./i18n.js");
  const words = await Promise.all(LANGS.map(async (code) => (await import(`./${code}/commitments.js`)).default.myself));
  assert.deepEqual([...SELF_WORDS].sort(), [...new Set(words)].sort(), "one word for each language's form");
  setLanguage("ar");
  for (const made of words) assert.equal(shownWho(made), "أنا", made);
  assert.equal(shownWho(" Myself "), "أنا");
  assert.equal(shownWho("Ann"), "Ann");
  assert.equal(shownWho("Myself and Ann"), "Myself and Ann");
});

// What the app now refuses as past a kept file's bound, or as not stored,
// with the app's own words as they come: each picks its own sentence, in
// every language, and leaves no English behind on another language's page.
test("a file past its bound and a choice not stored are said in every language", async () => {
  const { LANGS } = await import("./i18n.js");
  const { fill } = await import("./language.js");
  const { memoryErrorText, everythingErrorText } = await import("../backup/backup-rules.js");
  const { backupText } = await import("./tables/backup.js");
  const { voiceText } = await import("./tables/voice.js");
  const { speechErrorText } = await import("../voice/speech-text.js");
  // The app's words as the core writes them, each {} filled in turn.
  const { readFileSync } = await import("node:fs");
  const said = (file, opening, ...values) => {
    const source = readFileSync(new URL(`../../../core/src/${file}`, import.meta.url), "utf8").replace(/"\s*\n\s*"/g, "");
    const format = source.match(new RegExp(`"(${opening}[^"]*)"`))?.[1];
    assert.ok(format, `${file} no longer says "${opening}…"`);
    return values.reduce((text, v) => text.replace("{}", v), format);
  };
  const log = { kind: "open_failed", detail: said("schema/header.cpp", "\\{\\} is a log larger", "/home/a/.local/share/tolvar/tolvar.sqlite3-wal", 262240032) };
  const grew = { kind: "open_failed", detail: said("schema/header.cpp", "\\{\\} grew past", "/d/tolvar.sqlite3-wal", 262240032) };
  // A store swapped for a FIFO, and one the system would not open, as the start reports them.
  const storeFifo = { kind: "open_failed", code: "store_not_a_file", file: "tolvar.sqlite3-wal", found: "fifo", detail: said("startup/run.cpp", "Tolvar's data file \\{\\} is", "tolvar.sqlite3-wal", "a FIFO, not a file") };
  const storeShut = { kind: "open_failed", code: "store_open_failed", file: "tolvar.sqlite3", system_error: "ENXIO", detail: said("startup/run.cpp", "Tolvar couldn't open its data file", "tolvar.sqlite3", "No such device or address (ENXIO)") };
  const storeShutBare = { ...storeShut, system_error: undefined };
  const record = { kind: "invalid_chat_operation", reason: said("chat/attachments.cpp", "attachment \\{\\} cannot be read: its record", "0123abcd", 16) };
  const verified = { kind: "storage_failure", detail: `verification could not read the main file: ${said("memory/export/folder.cpp", "found a file past", 268435456)}` };
  const copy = { kind: "document_too_large", limit: 33554432, size: 107374182400 };
  let englishSaid = null;
  try {
    for (const code of ["en", ...LANGS.filter((c) => c !== "en")]) {
      const t = code === "en"
        ? { errors: english, reset: (await import("./en/reset.js")).default, backup: (await import("./en/backup.js")).default, voice: (await import("./en/voice.js")).default }
        : (await import(`./${code}/index.js`)).default;
      if (code !== "en") registerTranslations(code, t);
      await setLanguage(code);
      const notStored = fill(t.errors.notAFile, { found: t.errors.notAFileFound.fifo, step: t.errors.notAFileStep.retry });
      const cases = [
        ["log", blockedMessage({ schema: log }), fill(t.reset.startup.logTooLarge, { name: "tolvar.sqlite3-wal" })],
        ["log grew", blockedMessage({ schema: grew }), fill(t.reset.startup.logTooLarge, { name: "tolvar.sqlite3-wal" })],
        ["store at a FIFO", blockedMessage({ schema: storeFifo }), fill(t.reset.startup.storeNotAFile, { name: "tolvar.sqlite3-wal", found: t.errors.notAFileFound.fifo })],
        ["store not opened", blockedMessage({ schema: storeShut }), fill(t.reset.startup.storeOpenFailed, { name: "tolvar.sqlite3", error: "ENXIO" })],
        ["store not opened, no errno", blockedMessage({ schema: storeShutBare }), fill(t.reset.startup.storeOpenFailedPlain, { name: "tolvar.sqlite3" })],
        ["record", errorText(record), t.errors.recordTooLarge],
        ["export verified", memoryErrorText(verified, backupText), t.backup.exportFileTooLarge],
        ["memory export copy", memoryErrorText(copy, backupText), t.backup.documentTooLarge],
        ["everything export copy", everythingErrorText(copy, backupText), t.backup.documentTooLarge],
        ["choice", speechErrorText({ kind: "choice_not_saved" }, voiceText), t.voice.errors.choice_not_saved],
        ["choice at a FIFO", speechErrorText({ kind: "choice_not_saved", found: "fifo" }, voiceText), notStored],
      ];
      for (const [name, said, want] of cases) assert.equal(said, want, `${code} ${name}`);
      if (code === "en") englishSaid = cases.map(([, said]) => said);
      else cases.forEach(([name, said], i) => assert.notEqual(said, englishSaid[i], `${code} ${name} is the English sentence`));
      // In a script of its own no Latin sentence is left; a Latin one is checked by its table above.
      if (!["de", "en", "es", "fr", "id", "pt-BR", "tr"].includes(code)) assert.deepEqual(englishLeft(cases.map(([name, said]) => [`${code} ${name}`, said])), []);
    }
  } finally {
    await setLanguage("ar");
  }
});
