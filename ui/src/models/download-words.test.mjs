// node --test: every reason a download can stop with, from every kind of
// download, is worded by its kind in each language; none falls back to the
// general sentence, none is left in English or is the core's own sentence.
import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { downloadStopText, recordStopText, DOWNLOAD_STOP_REASONS } from "./download-words.js";
import { registerTranslations, setLanguage } from "../strings/language.js";
import { LANGS } from "../strings/i18n.js";

const core = (path) => readFileSync(new URL(`../../../core/src/${path}`, import.meta.url), "utf8");
// The catalogue download's reason words and the row sentences that go
// with them, as the core keeps them.
const managerSource = core("models/download_manager.cpp");
const listed = (name) => [...managerSource.match(new RegExp(`${name}\\[\\] = \\{([^}]*)\\}`))[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
const catalogueReasons = listed("reason_words");
const coreSentences = listed("reason_sentences");
// The speech and OCR downloads' own words.
const speechReasons = ["already_running", "network", "stopped", "cancelled", "paused", "blocked", "refused", "checksum", "disk_full", "file_error", "not_a_file"];
const ocrReasons = ["local_only", "refused", "checksum", "network", "disk_full", "file_error", "already_running", "not_a_file"];
const everyReason = [...new Set([...catalogueReasons, ...speechReasons, ...ocrReasons])];

// Two Latin words in a row make an English sentence, in a language written
// in other letters; names are left out.
const LATIN = new Set(["es", "fr", "de", "pt-BR", "tr", "id"]);
const NAMES = /\b(Tolvar|Hugging Face)\b/g;
const englishIn = (text) => String(text).replace(NAMES, " ").match(/[A-Za-z][a-z]+(?:[ ,'’][A-Za-z][a-z]+){1,}/)?.[0] ?? null;

test("the core's reasons are the ones the table words", () => {
  assert.ok(catalogueReasons.length >= 13 && catalogueReasons.length === coreSentences.length, "the core's lists were read");
  for (const reason of everyReason) assert.ok(DOWNLOAD_STOP_REASONS.includes(reason) || ["checksum", "stopped", "local_only"].includes(reason), reason);
});

test("every stop reason has its own sentence in every language, never the core's", async () => {
  const english = (await import("../strings/en/errors.js")).default;
  for (const lang of LANGS) {
    const errors = (await import(`../strings/${lang}/errors.js`)).default;
    registerTranslations(lang, { errors });
    await setLanguage(lang);
    const other = downloadStopText("a reason nobody sends");
    assert.equal(other, errors.downloadStop.other, lang);
    for (const reason of everyReason) {
      const where = `${lang}, ${reason}`;
      const said = downloadStopText(reason, { found: "fifo" });
      assert.ok(said && said !== other, `${where}: worded by its kind, not the general line`);
      assert.ok(!/[{}]/.test(said), `${where}: ${said}`);
      // A failed row carries the core's English beside its reason; the row says the reason.
      const row = recordStopText({ state: "failed", failure: reason, found: "fifo", error: coreSentences[0] });
      assert.equal(row, said, where);
      if (lang !== "en") {
        assert.ok(!coreSentences.includes(said), `${where}: the core's own sentence`);
        if (!LATIN.has(lang)) assert.equal(englishIn(said), null, `${where}: English left in "${said}"`);
        if (english.downloadStop[reason]) assert.notEqual(said, english.downloadStop[reason], where);
      }
    }
    // Each of the table's reasons says something of its own.
    const sentences = DOWNLOAD_STOP_REASONS.map((r) => downloadStopText(r, { found: "folder" }));
    assert.equal(new Set(sentences).size, sentences.length, `${lang}: one sentence per reason`);
    // What sat at the part file's name is named, and what to do.
    const fifo = downloadStopText("not_a_file", { found: "fifo" });
    assert.ok(fifo.includes(errors.notAFileFound.fifo) && fifo.includes(errors.notAFileStep.download), `${lang}: ${fifo}`);
    // A full disk says the size when it is known.
    const sized = downloadStopText("disk_full", { size: "1.5 GB" });
    assert.ok(sized.includes("1.5 GB") && sized !== downloadStopText("disk_full"), `${lang}: ${sized}`);
    // The spellings of the speech and OCR downloads read as the catalogue's.
    assert.equal(downloadStopText("checksum"), downloadStopText("checksum_mismatch"), lang);
    assert.equal(downloadStopText("stopped"), downloadStopText("network"), lang);
    assert.equal(downloadStopText("local_only"), downloadStopText("blocked"), lang);
  }
  await setLanguage("en");
  for (const state of ["running", "paused", "done", "cancelled", undefined]) assert.equal(recordStopText({ state, failure: "network" }), null, String(state));
});
