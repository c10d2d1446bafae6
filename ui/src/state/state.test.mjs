// node --test: the settings store (apply step, optimistic updates and their
// roll-back), the data-id tie and the local-only preferences.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage, MemoryStorage } from "../test-support/page.mjs";

const page = installPage({ navigator: { languages: ["pt-PT", "en-US"], language: "pt-PT", userAgent: "", platform: "Linux x86_64" } });
const { createSettingsStore, memoryProposalMode } = await import("./settings.js");
const { tieToDataId, readFlag } = await import("./storage.js");
const { currentLanguage, loadLanguage, languageLoader } = await import("../strings/language.js");
// The page fetches a language's file by address; here each comes empty.
languageLoader.load = async () => ({});

const BASE = { theme: "system", colourPack: "none", themePack: "none", fontSize: 15, language: "system" };

// A settings_get / settings_set pair whose answers the test releases.
function app(record = BASE) {
  let stored = { ...record };
  const calls = [];
  const waiting = [];
  const callFn = (command, args) => {
    calls.push({ command, args });
    if (command === "settings_get") return Promise.resolve({ ...stored });
    return new Promise((resolve, reject) => waiting.push({ args, resolve, reject }));
  };
  return {
    calls,
    callFn,
    accept(i) {
      const w = waiting[i];
      stored = { ...stored, ...w.args.patch };
      w.resolve({ ...stored });
    },
    refuse(i, error) {
      waiting[i].reject(error);
    },
  };
}

const tick = () => new Promise((r) => setImmediate(r));

test("an update before the first load answers false and sends nothing", async () => {
  const a = app();
  const store = createSettingsStore(a.callFn);
  assert.equal(await store.update({ theme: "dark" }), false);
  assert.equal(a.calls.length, 0);
});

test("a refused theme shows at once, then rolls back with the settings error", async () => {
  const a = app();
  const store = createSettingsStore(a.callFn);
  await store.load();
  const done = store.update({ theme: "dark" });
  assert.equal(page.root.getAttribute("data-theme"), "dark");
  a.refuse(0, { kind: "invalid_setting", key: "theme", reason: "no" });
  assert.equal(await done, false);
  assert.equal(page.root.getAttribute("data-theme"), null);
  assert.equal(store.settings.value.theme, "system");
  assert.equal(page.storage.getItem("tolvar.theme"), "system");
  assert.ok(typeof store.error.value === "string" && store.error.value.length > 0);
});

test("a refused update takes back only its own keys, never an overlapping one the app stored", async () => {
  const a = app();
  const store = createSettingsStore(a.callFn);
  await store.load();
  const first = store.update({ theme: "dark" });
  const second = store.update({ fontSize: 18 });
  a.accept(1);
  assert.equal(await second, true);
  // The dark theme is still in flight and still shown.
  assert.equal(store.settings.value.theme, "dark");
  a.refuse(0, "write_blocked");
  assert.equal(await first, false);
  assert.equal(store.settings.value.theme, "system");
  assert.equal(store.settings.value.fontSize, 18);
  assert.equal(page.root.style.getPropertyValue("--app-font-scale"), String(18 / 15));
});

test("the apply step treats out-of-range and unknown appearance as the defaults", async () => {
  const cases = [
    [{ fontSize: 30 }, () => [page.storage.getItem("tolvar.fontSize"), page.root.style.getPropertyValue("--app-font-scale")], ["15", "1"]],
    [{ fontSize: "18" }, () => [page.storage.getItem("tolvar.fontSize")], ["15"]],
    [{ themePack: "neon" }, () => [page.root.getAttribute("data-theme-pack"), page.storage.getItem("tolvar.pack")], [null, "none"]],
    [{ themePack: "holo" }, () => [page.root.getAttribute("data-theme-pack"), page.storage.getItem("tolvar.pack")], ["holo", "holo"]],
    [{ colourPack: "purple" }, () => [page.root.getAttribute("data-colour"), page.storage.getItem("tolvar.colour")], [null, "none"]],
    [{ theme: "sepia" }, () => [page.root.getAttribute("data-theme"), page.storage.getItem("tolvar.theme")], [null, "system"]],
  ];
  for (const [patch, read, want] of cases) {
    const store = createSettingsStore(app({ ...BASE, ...patch }).callFn);
    await store.load();
    assert.deepEqual(read(), want, JSON.stringify(patch));
  }
});

test("language: a chosen code is stored twice and sets the direction; system follows the platform", async () => {
  for (const [language, lang, dir, stored] of [
    ["ur", "ur", "rtl", "ur"],
    ["de", "de", "ltr", "de"],
    ["system", "pt-BR", "ltr", null],
    ["klingon", "pt-BR", "ltr", null],
  ]) {
    const store = createSettingsStore(app({ ...BASE, language }).callFn);
    await store.load();
    await loadLanguage(lang);
    assert.equal(currentLanguage(), lang, language);
    assert.equal(page.root.getAttribute("lang"), lang);
    assert.equal(page.root.getAttribute("dir"), dir);
    assert.equal(page.storage.getItem("tolvar.langChoice"), stored);
    assert.equal(page.storage.getItem("tolvar.language"), stored);
  }
});

test("memory proposal mode", async () => {
  for (const [record, want] of [
    [{ memoryCapture: "auto" }, "auto"],
    [{ memorySaveMode: "", memoryCapture: "auto" }, "auto"],
    [{ memorySaveMode: "ask", memoryCapture: "auto" }, "ask"],
    [{ memorySaveMode: "auto" }, "auto"],
    [{}, "ask"],
  ]) {
    const store = createSettingsStore(app({ ...BASE, ...record }).callFn);
    await store.load();
    assert.equal(memoryProposalMode.value, want, JSON.stringify(record));
  }
});

test("a failed load leaves the store failed with a sentence", async () => {
  const store = createSettingsStore(() => Promise.reject({ kind: "store_unavailable" }));
  await store.load();
  assert.equal(store.state.value, "failed");
  assert.equal(typeof store.error.value, "string");
});

test("the data-id tie", async (t) => {
  await t.test("the same id changes nothing; an absent one is stored", async () => {
    const storage = new MemoryStorage({ "tolvar.dataId": "a", "tolvar.theme": "dark" });
    assert.equal(await tieToDataId(async () => "a", { storage }), "tied");
    assert.equal(storage.getItem("tolvar.theme"), "dark");
    const fresh = new MemoryStorage();
    assert.equal(await tieToDataId(async () => "b", { storage: fresh }), "tied");
    assert.equal(fresh.getItem("tolvar.dataId"), "b");
  });
  await t.test("a different id clears every tolvar. key, the session, and reloads once", async () => {
    const storage = new MemoryStorage({
      "tolvar.dataId": "old", "tolvar.theme": "dark", "tolvar.models.engine.x": "gguf", "tolvar.lastThread": "t1", "other.key": "kept",
    });
    const session = new MemoryStorage({ s: "1" });
    let reloads = 0;
    assert.equal(await tieToDataId(async () => "new", { storage, session, reload: () => reloads++ }), "cleared");
    assert.deepEqual([...storage.map.entries()].sort(), [["other.key", "kept"], ["tolvar.dataId", "new"]]);
    assert.equal(session.length, 0);
    assert.equal(reloads, 1);
    assert.equal(await tieToDataId(async () => "new", { storage, session, reload: () => reloads++ }), "tied");
    assert.equal(reloads, 1);
  });
  await t.test("a failing read, an empty id or no storage is unknown", async () => {
    const storage = new MemoryStorage({ "tolvar.dataId": "a" });
    assert.equal(await tieToDataId(async () => { throw "no"; }, { storage }), "unknown");
    assert.equal(await tieToDataId(async () => "", { storage }), "unknown");
    assert.equal(await tieToDataId(async () => "b", { storage: null }), "unknown");
    assert.equal(storage.getItem("tolvar.dataId"), "a");
  });
});

test("boolean preferences read only true and false", () => {
  for (const [value, want] of [["true", true], ["false", false], ["yes", false], [null, false]]) {
    const storage = new MemoryStorage(value === null ? {} : { "tolvar.notif.reminders": value });
    assert.equal(readFlag("tolvar.notif.reminders", false, storage), want, String(value));
  }
  assert.equal(readFlag("tolvar.perf.thermalGuard", true, new MemoryStorage({ "tolvar.perf.thermalGuard": "1" })), true);
});

test("junk in local storage never throws", () => {
  const broken = { getItem() { throw new Error("blocked"); }, setItem() { throw new Error("full"); }, removeItem() { throw new Error("x"); } };
  assert.equal(readFlag("tolvar.notif.reminders", false, broken), false);
});
