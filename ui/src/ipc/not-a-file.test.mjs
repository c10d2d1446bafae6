// node --test: a name that held something other than a file is said at each
// door by what was found and that door's step, in every language, never as
// the app's English words.
import test from "node:test";
import assert from "node:assert/strict";

import { errorText, modelsErrorText, settingsErrorText, notAFileText } from "./errors.js";
import { attachErrorText } from "../chat/chat-store.js";
import { restoreErrorText } from "../backup/backup-rules.js";
import { documentErrorText } from "../memory/documents-rules.js";
import { importFailureText } from "../models/models-store.js";
import { failureSentence } from "../images/pictures-store.js";
import { recordStopText } from "../models/download-words.js";
import { downloadFailureText } from "../voice/speech-text.js";
import { ocrOfferLines } from "../memory/documents-rules.js";
import { registerTranslations, setLanguage } from "../strings/language.js";
import { LANGS } from "../strings/i18n.js";

const kinds = ["fifo", "folder", "device", "socket", "other"];
// The sentence before its step.
const fillStep = (sentence, step) => sentence.replace("{step}", step).trimEnd();
// The core's own words for the same refusal, which no page shows.
const coreEnglish = /that is (a FIFO|a folder|a device|a socket|not a regular file)/;

// Each door: its page's own sentence function and the step it names.
const doors = (backup) => [
  ["attach a file in a chat", (e) => attachErrorText(e), "file"],
  ["restore the everything export", (e) => restoreErrorText(e, backup), "backup"],
  ["pick a document or import an export", (e) => documentErrorText(e, {}, {}), "file"],
  ["pick an API description", (e) => notAFileText(e) ?? "", "file"],
  ["import a model", (e) => importFailureText(e), "model"],
  ["pick a picture for a variation or a fill", (e) => failureSentence(e, {}), "picture"],
  ["a model download's file", (e) => recordStopText({ state: "failed", failure: "not_a_file", found: e.found }) ?? "", "download"],
  ["a speech model download's file", (e) => downloadFailureText("not_a_file", 75_000_000, e.found), "download"],
  ["the OCR model download's file", (e) => ocrOfferLines({ state: "offered", failure: "not_a_file", found: e.found, sizeBytes: 4_000_000 }, {}).failure ?? "", "download"],
  ["a page's general failure line", (e) => errorText(e), "file"],
  ["the Models page", (e) => modelsErrorText(e), "file"],
  ["Settings", (e) => settingsErrorText(e), "file"],
];

test("every door names what sat at the name and what to do, in every language", async () => {
  for (const lang of LANGS) {
    const errors = (await import(`../strings/${lang}/errors.js`)).default;
    const backup = (await import(`../strings/${lang}/backup.js`)).default;
    registerTranslations(lang, { errors, backup });
    await setLanguage(lang);
    for (const [door, say, step] of doors(backup)) {
      const said = new Set();
      for (const kind of kinds) {
        const line = say({ kind: "not_a_file", found: kind });
        const where = `${lang}, ${door}, ${kind}: ${line}`;
        assert.ok(line.includes(errors.notAFileFound[kind]), `${where} names what was found`);
        assert.ok(line.includes(errors.notAFileStep[step]), `${where} says what to do`);
        assert.ok(!/[{}]/.test(line) && !coreEnglish.test(line), where);
        said.add(line);
      }
      assert.equal(said.size, kinds.length, `${lang}, ${door}: each kind its own sentence`);
      // A name holding a NUL byte: no kind was found, the name itself is refused.
      const badName = say({ kind: "not_a_file", found: "bad_name" });
      assert.ok(badName.startsWith(fillStep(errors.notAFileName, "")) && badName.includes(errors.notAFileStep[step]),
        `${lang}, ${door}, bad_name: ${badName}`);
      assert.ok(!said.has(badName) && !/[{}]/.test(badName) && !/NUL/.test(badName), `${lang}, ${door}: ${badName}`);
      const unknown = say({ kind: "not_a_file", found: "a kind the page does not know" });
      assert.ok(unknown.includes(errors.notAFileFound.other), `${lang}, ${door}: an unknown kind is "something else"`);
    }
  }
  await setLanguage("en");
  assert.equal(notAFileText({ kind: "document_read_failed", detail: "x" }), null, "another failure is not a not-a-file");
});

test("every language has its own words for each kind and each step", async () => {
  const english = (await import("../strings/en/errors.js")).default;
  for (const lang of LANGS.filter((l) => l !== "en")) {
    const errors = (await import(`../strings/${lang}/errors.js`)).default;
    assert.notEqual(errors.notAFile, english.notAFile, lang);
    assert.ok(errors.notAFileName?.includes("{step}") && errors.notAFileName !== english.notAFileName, lang);
    assert.notEqual(errors.kinds.not_a_file, english.kinds.not_a_file, lang);
    for (const step of Object.keys(english.notAFileStep)) assert.notEqual(errors.notAFileStep[step], english.notAFileStep[step], `${lang} ${step}`);
    assert.deepEqual(Object.keys(errors.notAFileFound).sort(), Object.keys(english.notAFileFound).sort(), lang);
  }
});
