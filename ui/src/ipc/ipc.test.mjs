// node --test: the command client's channel order, fallbacks, launch flags
// and error texts.
import test from "node:test";
import assert from "node:assert/strict";

import { Channel, createChannelStore, deliver } from "./channel.js";
import { invoke, launchFlags, optionalCommands, optional } from "./client.js";
import { errorText, settingsErrorText, conversationsErrorText, modelsErrorText, limitSentence, KIND_SENTENCES, summaryDetails } from "./errors.js";
import { documentErrorText } from "../memory/documents-rules.js";
import { setLanguage, registerTranslations } from "../strings/language.js";
import { documentsText } from "../strings/tables/documents.js";
import { memoryText } from "../strings/tables/memory.js";
import ar from "../strings/ar/index.js";

test("messages are handed over in index order and the end mark waits for the last", () => {
  const seen = [];
  const ch = new Channel((m) => seen.push(m));
  deliver(ch.id, { index: 0, message: "a" });
  deliver(ch.id, { index: 2, message: "c" });
  deliver(ch.id, { end: true, count: 3 });
  assert.deepEqual(seen, ["a"]);
  deliver(ch.id, { index: 1, message: "b" });
  assert.deepEqual(seen, ["a", "b", "c"]);
  deliver(ch.id, { index: 3, message: "late" });
  deliver(ch.id, { index: 1, message: "again" });
  assert.deepEqual(seen, ["a", "b", "c"]);
  assert.equal(ch.onmessage, null);
});

test("a channel store closed by its first message holds one folded state", () => {
  const ch = new Channel();
  const store = createChannelStore(ch, { initial: [], reduce: (s, m) => [...s, m], isEnd: (m) => m.type === "done" });
  deliver(ch.id, { index: 0, message: { type: "done" } });
  deliver(ch.id, { index: 1, message: { type: "more" } });
  assert.equal(store.count.value, 1);
  assert.equal(store.closed.value, true);
  assert.equal(store.state.value.length, 1);
});

test("channels travel as their text and replies unwrap", async () => {
  const ch = new Channel();
  let sent;
  const post = async (m) => { sent = m; return JSON.stringify({ err: { kind: "cancelled" } }); };
  await assert.rejects(invoke("chat_send", { onEvent: ch, text: "hi" }, post), { kind: "cancelled" });
  assert.equal(sent.args.onEvent, "__CHANNEL__:" + ch.id);
  assert.equal(await invoke("model_state", {}, async () => '{"ok":"ready"}'), "ready");
});

test("absent optional commands answer their fallback, other failures pass", async () => {
  const refuse = (text) => async () => { throw text; };
  assert.equal(await optionalCommands.modelSpeedLabel("m", refuse("Command model_speed_label not found")), null);
  assert.equal(await optionalCommands.modelSpeedLabel("m", refuse("Command model_speed_label not allowed by ACL")), null);
  await assert.rejects(optionalCommands.modelSpeedLabel("m", async () => { throw { kind: "engine_failure" }; }));
  assert.deepEqual(await optionalCommands.networkMetered(refuse("Command network_metered not found")),
    { metered: false, wifiAskOverBytes: 1000000000 });
  assert.equal(await optionalCommands.engineWarmEvents(null, refuse("Command engine_warm_events not found")), false);
  assert.equal(await optionalCommands.engineWarmEvents(null, async () => null), true);
  await assert.rejects(optional("x_y", {}, null, refuse("Command other not found")));
});

test("launch flags keep only true values and retry once while starting", async () => {
  launchFlags._reset();
  let calls = 0;
  const callFn = async () => {
    calls += 1;
    if (calls === 1) throw { kind: "app_locked", reason: "Tolvar is still starting" };
    return { flags: { schedules: "true", web_search: true } };
  };
  await launchFlags.read(callFn, async () => {});
  assert.equal(calls, 2);
  assert.equal(launchFlags.loaded, true);
  assert.equal(launchFlags.isOn("web_search"), true);
  assert.equal(launchFlags.isOn("schedules"), false);

  launchFlags._reset();
  calls = 0;
  await launchFlags.read(async () => { calls += 1; throw "Command launch_flags not found"; }, async () => {});
  assert.equal(calls, 1);
  assert.equal(launchFlags.isOn("web_search"), false);
});

test("error texts", () => {
  assert.equal(Object.keys(KIND_SENTENCES).length, 67);
  // Typed text holding a hidden character is refused in words, whichever column holds it.
  for (const column of ["content", "reason"])
    assert.equal(errorText({ kind: "unshown_characters", column }),
      "That text holds a hidden character that can reorder or hide what is shown, such as a direction or zero-width mark. Remove it and try again.");
  assert.equal(errorText({ kind: "storage_failure", detail: "disk I/O error" }), "Tolvar could not save that. Try again.");
  assert.equal(errorText({ kind: "engine_failure", detail: "no GPU" }), "no GPU");
  assert.equal(errorText({ kind: "mystery" }), "Something went wrong.");
  assert.equal(errorText({ kind: "app_locked", reason: "Tolvar is locked" }), "Tolvar is locked");
  assert.equal(errorText("Command x not found"), "Command x not found");
  assert.equal(errorText({ kind: "unsupported_model", architecture: "unknown model architecture (type  qwen3moe)" }),
    "This model couldn't start on this computer: its type (QWEN3MOE) isn't supported yet. Pick another model.");
  assert.equal(settingsErrorText({ kind: "invalid_setting", key: "app_lock", reason: "App lock is off." }), "app_lock: App lock is off.");
  assert.equal(settingsErrorText({ kind: "local_api_port_taken", port: 1337 }),
    "another app is already using port 1337. Choose another port and try again.");
  assert.equal(conversationsErrorText({ kind: "store_unavailable" }, { threadList: true }), "Your conversations cannot be read right now.");
  // A refusal the list has no sentence of its own for says what it is, not "Something went wrong".
  assert.equal(conversationsErrorText({ kind: "not_implemented", task: "the chat export" }), "That is not available yet.");
  assert.equal(conversationsErrorText({ kind: "mystery" }), "Something went wrong.");
  assert.equal(modelsErrorText({ kind: "write_blocked", reason: "storage custody is not verified" }),
    "Tolvar cannot save changes until storage protection is verified.");
});

// A write refused before the start-up report is out says Tolvar is still
// starting in every form and language, never that storage protection holds it.
test("a refusal while the app is still starting says so in every form", () => {
  registerTranslations("ar", ar);
  const starting = [{ kind: "write_blocked", reason: "Tolvar is still starting" },
    { kind: "app_locked", reason: "Tolvar is still starting - asking will be available in a moment" }];
  const forms = [errorText, settingsErrorText, modelsErrorText, conversationsErrorText];
  try {
    for (const [lang, sentence] of [["en", "Tolvar is still starting. Try again in a moment."],
      ["ar", ar.errors.stillStarting]]) {
      setLanguage(lang);
      for (const error of starting) for (const form of forms) assert.equal(form(error), sentence, `${lang} ${form.name} ${error.kind}`);
    }
    setLanguage("ar");
    assert.equal(settingsErrorText({ kind: "write_blocked", reason: "storage custody is not verified" }),
      ar.errors.settingsWriteBlocked);
  } finally {
    setLanguage("en");
  }
  assert.equal(settingsErrorText({ kind: "write_blocked", reason: "storage custody is not verified" }),
    "Changes are paused until your storage protection is verified. Open Memory, then Settings and About.");
});

// An Undo with no earlier wording to put back says why, in the page's
// language: not on this device, none replaced, or put back already.
test("an undo without an earlier wording says why in each language", () => {
  registerTranslations("ar", ar);
  const whys = ["not_here", "not_replaced", "undone"];
  try {
    for (const [lang, table] of [["en", null], ["ar", ar.errors.earlierWording]]) {
      setLanguage(lang);
      const said = whys.map((why) => errorText({ kind: "no_earlier_wording", memory_id: "m", why }));
      assert.equal(new Set(said).size, whys.length, lang);
      if (table) assert.deepEqual(said, whys.map((why) => table[why]));
      assert.equal(errorText({ kind: "no_earlier_wording", memory_id: "m", why: "other" }), said[1], lang);
    }
  } finally {
    setLanguage("en");
  }
  assert.equal(errorText({ kind: "no_earlier_wording", memory_id: "m", why: "not_here" }),
    "The earlier wording is not on this device: it came from your other device and was not taken here, so it cannot be put back here.");
});

// A reading past one of its limits names the limit in the page's language,
// whether the reader refused it by kind or the app's own words say it.
test("a refusal past a limit says which limit, in the page's language", () => {
  registerTranslations("ar", ar);
  const picture = { kind: "too_many_pixels", limit: 50_000_000 };
  const attached = { kind: "invalid_chat_operation", reason: "the picture is larger than 50 megapixels; send a smaller copy of it" };
  const pdf = { kind: "too_many_pages", limit: 1000 };
  const scanned = { kind: "document_read_failed", detail: "that PDF has no text layer, and it has more than 1000 pages to read from their pictures" };
  const chats = { kind: "document_read_failed", detail: "each of its conversations has more of your words than the 10 MB Tolvar keeps from one export" };
  const costly = { kind: "invalid_chat_operation", reason: "the picture is a progressive JPEG of 130000 scans, more than the 100 a picture is read in, which asks too much work to read; save it again as PNG or JPEG" };
  const costlyRead = { kind: "too_much_work" };
  const slowPage = { kind: "too_slow" };
  const slowLayer = { kind: "invalid_chat_operation", reason: "Cannot read text from that PDF: it took too long to read, so it was not read" };
  const slowAttach = { kind: "invalid_chat_operation", reason: "That PDF took too long to read: one of its pages took more than 10 seconds to read from its picture, so it was not read." };
  const slowImport = { kind: "document_read_failed", detail: "that PDF took too long to read: one of its pages took more than 10 seconds to read from its picture, so it was not read" };
  const stoppedRead = { kind: "reader_stopped", reason: "its reader was stopped from outside Tolvar, so it was not read; try again" };
  const stoppedAttach = { kind: "invalid_chat_operation", reason: "Cannot read text from that PDF: its reader was stopped from outside Tolvar, so it was not read; try again" };
  const stoppedImport = { kind: "document_read_failed", detail: "cannot read text from that PDF: its reader was stopped from outside Tolvar, so it was not read; try again" };
  const busyAttach = { kind: "invalid_chat_operation", reason: "Cannot read text from that PDF: this computer was too busy to read it in time, so it was not read; try again when it is less busy" };
  const busyRead = { kind: "too_busy", reason: "this computer was too busy to read it in time, so it was not read; try again when it is less busy" };
  const missingImport = { kind: "document_read_failed", detail: "cannot read text from that PDF: Tolvar's file reader is missing from this installation or cannot be run" };
  const missingRead = { kind: "reader_missing", reason: "Tolvar's file reader is missing from this installation or cannot be run" };
  const damagedRead = { kind: "damaged", reason: "the picture is damaged or cut short: its decoder refused its data, so it was not read" };
  const cases = [
    ["en", busyAttach, errorText, "This computer was too busy to read this file in time, so it was not read. Try again when it is less busy."],
    ["ar", busyRead, limitSentence, ar.errors.tooBusy],
    ["en", missingImport, documentErrorText, "Tolvar's file reader is missing or cannot run, so this file was not read. Install Tolvar again."],
    ["ar", missingRead, limitSentence, ar.errors.readerMissing],
    ["en", damagedRead, limitSentence, "This picture is damaged or cut short, so it was not read. Send another copy of it."],
    ["ar", damagedRead, limitSentence, ar.errors.pictureDamaged],
    ["en", costly, errorText, "This picture is saved in a form that takes far longer to read than its size suggests. Save it again as PNG or JPEG and send that copy."],
    ["en", costlyRead, limitSentence, "This picture is saved in a form that takes far longer to read than its size suggests. Save it again as PNG or JPEG and send that copy."],
    ["ar", costly, errorText, ar.errors.tooMuchWork],
    ["en", picture, limitSentence, "This picture is larger than 50 megapixels, the most Tolvar reads. Send a smaller copy of it."],
    ["en", attached, errorText, "This picture is larger than 50 megapixels, the most Tolvar reads. Send a smaller copy of it."],
    ["en", pdf, limitSentence, "This PDF has more than 1,000 pages to read from their pictures, the most Tolvar reads at once."],
    ["en", scanned, documentErrorText, "This PDF has more than 1,000 pages to read from their pictures, the most Tolvar reads at once."],
    ["en", chats, documentErrorText, "Each conversation in this export has more of your words than the 10 MB Tolvar keeps from one export."],
    ["ar", picture, limitSentence, "هذه الصورة أكبر من 50 ميغابكسل، وهو أقصى ما يقرؤه Tolvar. أرسل نسخة أصغر منها."],
    ["ar", attached, errorText, "هذه الصورة أكبر من 50 ميغابكسل، وهو أقصى ما يقرؤه Tolvar. أرسل نسخة أصغر منها."],
    ["ar", scanned, documentErrorText, "في ملف PDF هذا أكثر من 1,000 صفحة تُقرأ من صورها، وهو أقصى ما يقرؤه Tolvar دفعة واحدة."],
    ["ar", chats, documentErrorText, ar.documents.errImportOverTranscript],
    ["en", slowPage, limitSentence, "This file took too long to read, so Tolvar stopped and did not read it."],
    ["en", slowAttach, errorText, "This file took too long to read, so Tolvar stopped and did not read it."],
    ["en", slowLayer, errorText, "This file took too long to read, so Tolvar stopped and did not read it."],
    ["ar", slowAttach, errorText, ar.errors.tookTooLong],
    ["ar", slowImport, documentErrorText, ar.errors.tookTooLong],
    ["en", stoppedRead, limitSentence, "Something outside Tolvar stopped the reading of this file, so it was not read. Try again."],
    ["en", stoppedAttach, errorText, "Something outside Tolvar stopped the reading of this file, so it was not read. Try again."],
    ["ar", stoppedImport, documentErrorText, ar.errors.readerStopped],
  ];
  try {
    for (const [lang, error, say, want] of cases) {
      setLanguage(lang);
      assert.equal(say(error, documentsText, memoryText), want, `${lang} ${JSON.stringify(error)}`);
    }
    // Another page limit (the text layer's own) is not said as this one.
    setLanguage("en");
    assert.equal(limitSentence({ kind: "invalid_chat_operation", reason: "Cannot read text from that PDF: it has more than 2000 pages" }), null);
    assert.equal(limitSentence({ kind: "too_many_pixels" }), null);
  } finally {
    setLanguage("en");
  }
});

// A helper request the engine refused (a research plan, a summary) reads as
// a sentence with a step in the page's language, never the engine's words
// nor "not ready"; in English the app's own worded reason may stand in.
test("an engine's refusal of a helper request reads as its kind's sentence", () => {
  registerTranslations("ar", ar);
  const refusals = [
    { kind: "inference_unavailable", message: "asking is unavailable right now: the engine refused the request; try again, or start a new chat" },
    { kind: "inference_unavailable", message: "asking is unavailable right now: the engine could not be reached; try again in a moment" },
    { kind: "context_too_small", message: "this message needs 33045 tokens but the model window leaves 4096" },
  ];
  try {
    setLanguage("ar");
    for (const error of refusals) {
      const said = errorText(error);
      assert.equal(said, ar.errors.kinds[error.kind], error.message);
      assert.doesNotMatch(said, /[A-Za-z]/u, said);
    }
  } finally {
    setLanguage("en");
  }
  for (const error of refusals) assert.doesNotMatch(errorText(error), /not ready|HTTP|\{/, error.message);
  assert.equal(errorText(refusals[2]), "The model's memory for this chat is too small. Start a new chat or choose a larger one.");
});

test("why a summary was not written is said in the page's language, the core's words only on an English page", async () => {
  const english = (await import("../strings/en/errors.js")).default;
  const causes = Object.keys(english.summaryCauses);
  const cases = [
    [{ kind: "summary_failed", reason: "no local model is ready", cause: "no_model" }, "en", english.summaryCauses.no_model],
    [{ kind: "summary_failed", reason: "no local model is ready", cause: "no_model" }, "ar", ar.errors.summaryCauses.no_model],
    [{ kind: "summary_failed", reason: "the summary came back empty", cause: "empty" }, "ar", ar.errors.summaryCauses.empty],
    // A cause this version does not know: the core's words, in English only.
    [{ kind: "summary_failed", reason: "a newer reason", cause: "newer" }, "en", "a newer reason"],
    [{ kind: "summary_failed", reason: "a newer reason", cause: "newer" }, "ar", null],
    [{ kind: "summary_failed", reason: "an older reason" }, "ar", null],
    [{ kind: "invalid_chat_operation", reason: "this chat is still writing a reply; stop it first" }, "en", "this chat is still writing a reply; stop it first"],
    [{ kind: "summary_failed", reason: "  " }, "en", null],
    ["not an error", "en", null],
  ];
  registerTranslations("ar", ar);
  try {
    for (const [error, lang, want] of cases) {
      await setLanguage(lang);
      assert.equal(summaryDetails(error), want, `${lang} ${JSON.stringify(error)}`);
    }
    await setLanguage("ar");
    for (const cause of causes) {
      const said = summaryDetails({ kind: "summary_failed", reason: "x", cause });
      assert.ok(said && said !== english.summaryCauses[cause], cause);
      assert.doesNotMatch(said, /[A-Za-z]/, cause);
    }
  } finally {
    await setLanguage("en");
  }
});
