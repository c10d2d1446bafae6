// node --test: placeholder filling, the English fallback, count forms and
// device phrases.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage } from "../test-support/page.mjs";

installPage({ navigator: { languages: ["de-DE"], language: "de-DE", platform: "Linux x86_64", userAgent: "" } });
const { fill, table, counted, setLanguage, currentLanguage, onLanguageChange, registerTranslations, loadLanguage, languageLoader } = await import("./language.js");
const { LANGS } = await import("./i18n.js");
// The page fetches a language's file by address; here it is the module itself.
const fetched = [];
languageLoader.load = async (code) => {
  fetched.push(code);
  return (await import(`./${code}/index.js`)).default;
};
const { matchLangTag, detectLanguage, direction } = await import("./i18n.js");
const { thisDevice, yourDevice, possessive, thisMachine, forDevice } = await import("./device.js");

test("fill", () => {
  assert.equal(fill("{n} left", { n: 3 }), "3 left");
  assert.equal(fill("{n} of {total}", { n: 0 }), "0 of {total}");
  assert.equal(fill("{a_1}", { a_1: "<b>" }), "<b>");
  assert.equal(fill("{n}", undefined), "{n}");
  assert.equal(fill("{toString}", {}), "{toString}");
  assert.equal(counted("{n} proposal", "{n} proposals", 1), "1 proposal");
  assert.equal(counted("{n} proposal", "{n} proposals", 0), "0 proposals");
});

test("a translation falls back to English per key, groups whole", async () => {
  registerTranslations("de", { probe: { a: "Ä", b: "", group: { x: "Xde" } } });
  const t = table({ a: "A", b: "B", group: { x: "X", y: "Y" } }, "probe");
  setLanguage("en");
  assert.equal(t.a, "A");
  setLanguage("de");
  assert.deepEqual([t.a, t.b, t.group.x, t.group.y], ["Ä", "", "Xde", undefined]);
  await setLanguage("fr");
  assert.equal(t.a, "A");
});

test("language listeners run once per change, after it", async () => {
  setLanguage("en");
  const seen = [];
  const off = onLanguageChange((code) => seen.push([code, currentLanguage()]));
  await setLanguage("ur");
  await setLanguage("ur");
  off();
  setLanguage("en");
  assert.deepEqual(seen, [["ur", "ur"]]);
});

test("tags, detection and direction", () => {
  for (const [tag, want] of [["in-ID", "id"], ["pt-PT", "pt-BR"], ["zh-TW", null], ["zh-Hant-HK", null], ["zh_CN", "zh-Hans"], ["xx", null]]) {
    assert.equal(matchLangTag(tag), want, tag);
  }
  assert.equal(detectLanguage({ languages: ["zh-TW", "ja-JP"] }), "ja");
  assert.equal(detectLanguage({ languages: [], language: "zz" }), "en");
  assert.deepEqual([direction("ar"), direction("ur"), direction("de")], ["rtl", "rtl", "ltr"]);
});

test("device phrases", () => {
  assert.equal(thisDevice("computer"), "this computer");
  assert.equal(thisDevice("iPad"), "this iPad");
  assert.equal(yourDevice("phone"), "your phone");
  assert.equal(possessive("iPad"), "your iPad's");
  assert.equal(possessive("computer", true), "Your computer's");
  assert.equal(thisMachine("computer", "MacIntel"), "this Mac");
  assert.equal(thisMachine("computer", "Linux x86_64"), "this computer");
  assert.equal(thisMachine("tablet", "Linux"), "this tablet");
  assert.equal(forDevice("Runs on this computer.", "iPhone"), "Runs on this iPhone.");
});

// Every key of every English table exists in each language, with the same
// placeholders, so a sentence never loses the value it is filled with.
test("every language has every key and the same placeholders", async () => {
  const subjects = {
    device: "en/device.js", nav: "en/nav.js", appLock: "en/app-lock.js", settings: "en/settings.js",
    chat: "en/chat.js", threads: "en/threads.js", commitments: "en/commitments.js", network: "en/network.js",
    consent: "en/consent.js",
    onboarding: "en/onboarding.js", models: "en/models.js", palette: "en/palette.js", crash: "en/crash.js",
    chatBar: "en/chat-bar.js", modelsScreen: "en/models-screen.js", answerFiles: "en/answer-files.js",
    messageActions: "en/message-actions.js", chatSettings: "en/chat-settings.js", presets: "en/presets.js", servers: "en/servers.js",
    memory: "en/memory.js",
    compare: "en/compare.js", sidePanel: "en/side-panel.js",
    artifacts: "en/artifacts.js", documentSources: "en/document-sources.js",
    proposals: "en/proposals.js",
    tools: "en/tools.js",
    developer: "en/developer.js", helpAbout: "en/help-about.js", devKeys: "en/dev-keys.js", support: "en/support.js", engineSettings: "en/engine-settings.js",
    documents: "en/documents.js",
    today: "en/today.js",
    modelSettings: "en/model-settings.js",
    performance: "en/performance.js",
    interview: "en/interview.js",
    bring: "en/bring.js",
    schedules: "en/schedules.js",
    assistants: "en/assistants.js",
    people: "en/people.js",
    skills: "en/skills.js",
    prompts: "en/prompts.js",
    agent: "en/agent.js",
    extensions: "en/extensions.js",
    backup: "en/backup.js",
    pictures: "en/pictures.js",
    reset: "en/reset.js",
    shortcutKeys: "en/shortcut-keys.js",
    link: "en/link.js",
    voice: "en/voice.js",
    personalize: "en/personalize.js",
    character: "en/character.js",
    errors: "en/errors.js",
  };
  const placeholders = (text) => [...String(text).matchAll(/\{[A-Za-z0-9_]+\}/g)].map((m) => m[0]).sort();
  const flat = (o, prefix = "") => Object.entries(o).flatMap(([k, v]) => (v && typeof v === "object" ? flat(v, `${prefix}${k}.`) : [[prefix + k, v]]));
  for (const code of LANGS.filter((c) => c !== "en")) {
    const tables = (await import(`./${code}/index.js`)).default;
    for (const [subject, file] of Object.entries(subjects)) {
      const english = Object.fromEntries(flat((await import(`./${file}`)).default));
      const own = Object.fromEntries(flat(tables[subject] ?? {}));
      assert.deepEqual(Object.keys(own).sort(), Object.keys(english).sort(), `${code} ${subject}`);
      for (const [key, text] of Object.entries(english)) {
        assert.equal(typeof own[key], "string", `${code} ${subject}.${key}`);
        assert.deepEqual(placeholders(own[key]), placeholders(text), `${code} ${subject}.${key}`);
        if (text !== "" && key !== "detailsOpenChatBefore") assert.notEqual(own[key].trim(), "", `${code} ${subject}.${key}`);
      }
    }
  }
});

test("a language's file is fetched once, when the language is first used", async () => {
  const { navText } = await import("./tables/nav.js");
  setLanguage("en");
  fetched.length = 0;
  const shown = setLanguage("es");
  // While the file is on its way the page stays wholly in the language it had.
  assert.deepEqual([currentLanguage(), navText.today, document.documentElement.getAttribute("lang")], ["en", "Today", "en"]);
  await shown;
  assert.deepEqual([currentLanguage(), navText.today, document.documentElement.getAttribute("lang")], ["es", "Hoy", "es"]);
  assert.equal(navText.titles.models, "Modelos");
  setLanguage("en");
  setLanguage("es");
  await loadLanguage("es");
  assert.deepEqual(fetched, ["es"]);
  // English and codes outside the list fetch nothing.
  await loadLanguage("en");
  await loadLanguage("../x");
  assert.deepEqual(fetched, ["es"]);
});

test("a later choice is not overridden by an earlier language's file arriving", async () => {
  const { navText } = await import("./tables/nav.js");
  setLanguage("en");
  const arabic = setLanguage("ar");
  assert.notEqual(document.documentElement.getAttribute("dir"), "rtl");
  await setLanguage("en");
  await arabic;
  assert.deepEqual([currentLanguage(), navText.today, document.documentElement.getAttribute("lang"), document.documentElement.getAttribute("dir")],
    ["en", "Today", "en", "ltr"]);
  await setLanguage("ar");
  assert.deepEqual([navText.today, document.documentElement.getAttribute("dir")], ["اليوم", "rtl"]);
  setLanguage("en");
});

test("a language whose file fails reads English and is tried again", async () => {
  const { appLockText } = await import("./tables/app-lock.js");
  const real = languageLoader.load;
  let attempts = 0;
  languageLoader.load = async (code) => {
    attempts += 1;
    if (attempts === 1) throw new Error("offline");
    return real(code);
  };
  setLanguage("ja");
  await loadLanguage("ja");
  assert.equal(appLockText.unlock, "Unlock");
  await loadLanguage("ja");
  assert.equal(appLockText.unlock, "ロック解除");
  assert.equal(attempts, 2);
  languageLoader.load = real;
  setLanguage("en");
});

test("on a right-to-left page a file's name or kind in a sentence keeps its own direction", async () => {
  const flat = (o, prefix = "") => Object.entries(o).flatMap(([k, v]) => (v && typeof v === "object" ? flat(v, `${prefix}${k}.`) : [[prefix + k, v]]));
  // ".gguf", "(.md)", "notes.pdf", "00001-of-0000N": letters after a full stop or a number, which the page's
  // direction would otherwise reorder ("gguf.", "of-0000N-00001"), held left to right between U+2066 and U+2069.
  const token = /[A-Za-z0-9_/-]*\.(?:gguf|zip|json|md|txt|pdf|html|docx|wav|m4a|mp3|aac|png|jpe?g|webp)\b|\d{5}-of-[A-Za-z0-9]+/g;
  const loose = [];
  for (const code of ["ar", "ur"]) {
    const tables = (await import(`./${code}/index.js`)).default;
    for (const [key, text] of flat(tables)) {
      // A file's own name (a file the app writes) is no sentence: it keeps the direction its letters give it.
      if (typeof text !== "string" || key.endsWith("FileName")) continue;
      for (const m of text.matchAll(token)) {
        const before = text[m.index - 1];
        const after = text[m.index + m[0].length];
        if (before !== "\u2066" || after !== "\u2069") loose.push(`${code} ${key}: ${m[0]}`);
      }
    }
  }
  assert.deepEqual(loose, []);
});
