// node --test: the memory recommendation's reason and the default-model
// hint are worded by the model's fit in the page's language, never the
// app's English sentence.
import test from "node:test";
import assert from "node:assert/strict";

import { fitReason, memoryReason } from "./memory-reason.js";
import { defaultModelHint } from "../settings/basic-rules.js";
import { registerTranslations, setLanguage } from "../strings/language.js";
import { settingsText } from "../strings/tables/settings.js";
import arScreen from "../strings/ar/models-screen.js";
import arSettings from "../strings/ar/settings.js";
import arDevice from "../strings/ar/device.js";

const english = "Recommended for memory, but it does not fit: needs 9 GB, 6 GB is the memory pool.";
const model = (fit, extra = {}) => ({ id: `m-${fit}`, name: `Model ${fit}`, fit, recommendedForMemory: true, memoryQualified: true,
  recommendedReason: english, fitReason: fit === "fits" ? null : "Needs 9 GB.", ...extra });

test("the tooltip says why by the fit, in English and Arabic", () => {
  registerTranslations("ar", { modelsScreen: arScreen, device: arDevice });
  for (const [lang, fit, want] of [
    ["en", "fits", "Recommended for memory: Tolvar's answers about you were checked against this model, and it fits this computer."],
    ["en", "tight", "Recommended for memory, but it is a tight fit: free memory must still leave room for your other apps."],
    ["en", "tooBig", "Recommended for memory, but it does not fit in this computer's memory."],
    ["en", "unknown", "Recommended for memory, but this computer's memory could not be read, so the fit is unknown."],
    ["ar", "tooBig", "مُوصى به للذاكرة، لكنه لا يتسع في ذاكرة هذا الحاسوب."],
    ["ar", "fits", "مُوصى به للذاكرة: فُحصت إجابات Tolvar عنك مع هذا النموذج، وهو يتسع في هذا الحاسوب."],
  ]) {
    setLanguage(lang);
    assert.equal(memoryReason(model(fit)), want, `${lang} ${fit}`);
  }
  setLanguage("en");
  assert.equal(memoryReason(model("fits", { recommendedForMemory: false })), null);
});

test("the default-model hint takes the first of its four forms that applies", () => {
  registerTranslations("ar", { modelsScreen: arScreen, device: arDevice, settings: arSettings });
  const plain = { id: "p", name: "Plain", fit: "fits", recommendedForMemory: false, memoryQualified: false, fitReason: null };
  for (const [lang, models, want] of [
    ["en", [], "No model is installed yet. Without a choice, the first installed model is used."],
    ["en", [plain, model("tight"), model("fits")], "Recommended for memory: Tolvar's answers about you were checked against this model, and it fits this computer."],
    ["en", [plain, model("tooBig"), model("tight")], "Model tooBig is not recommended right now: it does not fit in this computer's memory."],
    ["ar", [model("unknown")], "Model unknown غير مُوصى به الآن: تعذّرت قراءة ذاكرة هذا الحاسوب."],
    ["en", [plain], "Used for new chats. Without a choice, the first installed model is used."],
  ]) {
    setLanguage(lang);
    assert.equal(defaultModelHint(models, settingsText.general), want, `${lang} ${models.map((m) => m.id)}`);
  }
  setLanguage("en");
});

test("the fit's advice is worded from the app's figures in the page's language, else the app's sentence", () => {
  registerTranslations("ar", { modelsScreen: arScreen, device: arDevice });
  const GB = 1024 ** 3;
  const short = (smallerExists) => model("tight", {
    fitReason: "Needs about 4.5 GB and 1.2 GB is free right now; Tolvar keeps 2.0 GB free for your other apps. Close other apps.",
    fitShortNow: { neededBytes: 4.5 * GB, freeBytes: 1.2 * GB, keptBytes: 2 * GB, smallerExists } });
  for (const [lang, smaller, want] of [
    ["en", false, "Needs about 4.5 GB and 1.2 GB is free right now; Tolvar keeps 2.0 GB free for your other apps. Close other apps."],
    ["en", true, "Needs about 4.5 GB and 1.2 GB is free right now; Tolvar keeps 2.0 GB free for your other apps. Close other apps or pick a smaller model."],
    ["ar", true, "يحتاج إلى نحو \u20664.5 GB\u2069، والمتاح الآن \u20661.2 GB\u2069؛ يُبقي Tolvar مساحة \u20662.0 GB\u2069 حرة لتطبيقاتك الأخرى. أغلق التطبيقات الأخرى أو اختر نموذجًا أصغر."],
  ]) {
    setLanguage(lang);
    assert.equal(fitReason(short(smaller)), want, `${lang} ${smaller}`);
  }
  setLanguage("en");
  assert.equal(fitReason(model("tooBig")), "Needs 9 GB.");
  assert.equal(fitReason(model("fits")), "");
});
