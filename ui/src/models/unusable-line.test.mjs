// node --test: a model in the folder that cannot be used is said on its row
// by the app's reason, in every language, never in the app's English, and
// the store lists it beside the installed models.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage({ navigator: { languages: ["en-US"], language: "en-US", userAgent: "", platform: "Linux x86_64" } });
const { unusableLine, unusableRows, UNUSABLE_REASONS } = await import("./unusable-line.js");
const { createModelsStore } = await import("./models-store.js");
const { registerTranslations, setLanguage } = await import("../strings/language.js");
const { LANGS } = await import("../strings/i18n.js");
const english = (await import("../strings/en/models-screen.js")).default;

// The reasons the core's registry gives (models/registry.h, UnusableReason).
const CORE_REASONS = ["damaged_record", "file_changed", "too_large", "not_catalogue_file"];

test("every language says each reason in its own sentence, and what to do", async () => {
  assert.deepEqual([...UNUSABLE_REASONS].sort(), [...CORE_REASONS].sort());
  for (const lang of LANGS) {
    const screen = (await import(`../strings/${lang}/models-screen.js`)).default;
    registerTranslations(lang, { modelsScreen: screen });
    await setLanguage(lang);
    const said = new Set();
    for (const reason of CORE_REASONS) {
      const line = unusableLine({ id: "m", reason });
      assert.ok(line.reason, `${lang} ${reason}`);
      assert.equal(line.reason, screen.unusableReason[reason], `${lang} ${reason}: the page's own table`);
      if (lang !== "en") assert.notEqual(line.reason, english.unusableReason[reason], `${lang} ${reason} is translated`);
      assert.equal(line.step, screen.unusableStep, lang);
      said.add(line.reason);
    }
    assert.equal(said.size, CORE_REASONS.length, `${lang}: each reason its own sentence`);
    if (lang !== "en") assert.notEqual(screen.unusableStep, english.unusableStep, lang);
    assert.ok(screen.unusablePill && (lang === "en" || screen.unusablePill !== english.unusablePill), lang);
    // A reason a later app gives and this page does not know says only what to do.
    assert.deepEqual(unusableLine({ id: "m", reason: "a reason from later" }), { reason: null, step: screen.unusableStep }, lang);
    assert.deepEqual(unusableLine({ id: "m", reason: "constructor" }).reason, null, `${lang}: no inherited name`);
  }
  await setLanguage("en");
});

test("the store lists the unusable models beside the installed ones, and keeps the library without them", async () => {
  const calls = [];
  const answers = {
    models_installed: [{ id: "good", name: "Good" }],
    models_unusable: [{ id: "cut", reason: "damaged_record", detail: "its record is damaged" }, { id: "", reason: "x" }, null, { id: "y" }],
  };
  const call = async (command) => {
    calls.push(command);
    if (!(command in answers)) throw { kind: "not_implemented" };
    return structuredClone(answers[command]);
  };
  const store = createModelsStore({ call });
  await store.loadInstalled();
  assert.equal(store.installed.value.state, "ready");
  assert.deepEqual(store.installedList().map((m) => m.id), ["good"]);
  assert.deepEqual(store.unusable.value.map((e) => [e.id, e.reason]), [["cut", "damaged_record"]], "only rows with an id and a reason");

  // An app that cannot list them leaves the list empty, never the library.
  delete answers.models_unusable;
  await store.loadInstalled();
  assert.equal(store.installed.value.state, "ready");
  assert.deepEqual(store.unusable.value, []);
  assert.ok(calls.includes("models_unusable"));
  assert.deepEqual(unusableRows("not a list"), []);
});
