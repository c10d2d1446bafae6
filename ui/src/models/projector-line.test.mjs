// node --test: a picture part that is not a file is said on the model's row
// by what was found, in every language, never as the app's English words.
import test from "node:test";
import assert from "node:assert/strict";

import { projectorNotAFile } from "./projector-line.js";
import { registerTranslations, setLanguage } from "../strings/language.js";
import { LANGS } from "../strings/i18n.js";

const kinds = ["fifo", "folder", "device", "socket", "other"];
const row = (detail) => ({ id: "m", projectorLeftOut: "not_a_file", projectorDetail: detail });

test("every language names each kind found at the picture part's name", async () => {
  const english = (await import("../strings/en/models-screen.js")).default;
  const englishErrors = (await import("../strings/en/errors.js")).default;
  for (const lang of LANGS) {
    const screen = (await import(`../strings/${lang}/models-screen.js`)).default;
    const errors = (await import(`../strings/${lang}/errors.js`)).default;
    registerTranslations(lang, { modelsScreen: screen, errors });
    await setLanguage(lang);
    const said = new Set();
    for (const kind of kinds) {
      const line = projectorNotAFile(row(kind));
      assert.ok(line && !line.includes("{found}"), `${lang} ${kind}: ${line}`);
      assert.ok(line.includes(errors.notAFileFound[kind]), `${lang} ${kind} names what was found`);
      said.add(line);
      if (lang !== "en") assert.notEqual(line, withFound(english.projectorNotAFile, englishErrors.notAFileFound[kind]), lang);
    }
    assert.equal(said.size, kinds.length, `${lang}: each kind its own line`);
    assert.ok(projectorNotAFile(row("a kind the page does not know")).includes(errors.notAFileFound.other), lang);
  }
  await setLanguage("en");
  assert.equal(projectorNotAFile({ id: "m" }), null, "not left out");
  assert.equal(projectorNotAFile({ id: "m", projectorLeftOut: "refused", projectorDetail: "x" }), null, "left out for another cause");
});

function withFound(text, found) { return text.replace("{found}", found); }
