// node --test: the prompt library's rules (reading a stored list, the
// checks, copy names, filters, the "/" query, starters following the
// language) and the store's storage: local first, then the app once.
import test from "node:test";
import assert from "node:assert/strict";
import { installPage, MemoryStorage } from "../test-support/page.mjs";

installPage();
const en = (await import("../strings/en/prompts.js")).default;
const de = (await import("../strings/de/prompts.js")).default;
const rules = await import("./prompt-rules.js");
const { createPromptsStore } = await import("./prompts-store.js");
const { parseStored, validate, copyName, matchesFilter, pickerMatches, slashQuery, renameStarters, starterSnapshot, templates, categoryOf } = rules;

const p = (name, fields = {}) => ({ id: `id-${name}`, name, text: "text", ...fields });

test("reading a stored list", () => {
  const starters = ["starter-summarise", "starter-explain", "starter-reply"];
  const cases = [
    [null, starters], ["", starters], ["not json", starters], ['{"a":1}', starters], ["[]", []],
    ['[1, null, {"name":"  ","text":"x"}, {"name":"a","text":5}]', starters],
    ['[{"name":"Mine","text":"Hi","category":"nope"}, {"id":"k","name":"B","text":"","category":"coding"}]', ["new-1", "k"]],
  ];
  for (const [stored, ids] of cases) {
    let n = 0;
    assert.deepEqual(parseStored(stored, en, () => `new-${++n}`).map((x) => x.id), ids, String(stored));
  }
  const [mine, kept] = parseStored('[{"name":"Mine","text":"Hi","category":"nope"},{"id":"k","name":"B","text":"","category":"coding"}]', en);
  assert.equal("category" in mine, false, "a category outside the five is dropped");
  assert.equal(kept.category, "coding");
  assert.equal(categoryOf({ id: "starter-explain" }), "study");
  assert.equal(categoryOf({ id: "x", category: "bad" }), "custom");
});

test("checks run in order, names compared trimmed and case-folded", () => {
  const list = [p("Summarise")];
  const cases = [
    [{ name: " ", text: "" }, "Give the prompt a name."],
    [{ name: "x".repeat(41), text: "" }, "At most 40 characters."],
    [{ name: "summarise ", text: "t" }, "You already have a prompt with this name."],
    [{ id: "id-Summarise", name: "summarise ", text: "t" }, null],
    [{ name: "New", text: "  " }, "Write the text to insert."],
    [{ name: "New", text: `  ${"y".repeat(4000)}  ` }, null],
    [{ name: "New", text: "y".repeat(4001) }, "At most 4000 characters."],
  ];
  for (const [fields, want] of cases) assert.equal(validate(fields, list, en)?.message ?? null, want, JSON.stringify(fields).slice(0, 60));
});

test("copy names", () => {
  assert.equal(copyName("Summarise", [p("Summarise")], en), "Summarise (copy)");
  assert.equal(copyName("Summarise", [p("Summarise"), p("summarise (COPY)")], en), "Summarise (copy 2)");
  const forty = "a".repeat(40);
  const copy = copyName(forty, [p(forty)], en);
  assert.equal(copy.length, 40);
  assert.ok(copy.endsWith(" (copy)"));
  assert.equal(copyName("  ", [], en), "copy (copy)");
  const taken = [p("X (copy)"), ...Array.from({ length: 998 }, (_, i) => p(`X (copy ${i + 2})`))];
  assert.equal(copyName("X", taken, en, 36 ** 5 + 1295), "X 00zz");
});

test("filters, the picker and the slash query", () => {
  const tpl = templates(en);
  assert.equal(tpl.length, 11);
  assert.equal(tpl[0].text, en.starters["starter-summarise"].text);
  const byQuery = (q, category = "all") => tpl.filter((x) => matchesFilter(x, { category, query: q }, en)).map((x) => x.id);
  assert.deepEqual(byQuery("CODING"), ["tpl-code-review", "tpl-debug"], "the category label is searched");
  assert.deepEqual(byQuery("", "study"), ["tpl-explain", "tpl-study-quiz"]);
  assert.deepEqual(byQuery("“option_a”"), [], "curly quotes read as straight ones");
  assert.deepEqual(pickerMatches([p("Don't panic"), p("Other")], "DON’T").map((x) => x.name), ["Don't panic"]);
  const keys = [
    [{ key: "ArrowDown" }, 2, { act: "move", index: 0 }], [{ key: "ArrowUp" }, 0, { act: "move", index: 2 }],
    [{ key: "Enter" }, 1, { act: "choose" }], [{ key: "Tab" }, 1, { act: "choose" }], [{ key: "Enter", shiftKey: true }, 1, null],
    [{ key: "Escape" }, 1, { act: "close" }], [{ key: "Enter", isComposing: true }, 1, null], [{ key: "a" }, 1, null],
  ];
  for (const [e, active, want] of keys) assert.deepEqual(rules.pickerKey(e, 3, active), want, JSON.stringify(e));
  for (const [text, q] of [["/", ""], ["/Sum", "sum"], ["/ ", null], ["/a/b", null], ["x/", null], ["/sum mary", null]]) {
    assert.equal(slashQuery(text), q, text);
  }
});

test("a language change renames untouched starters only", () => {
  const list = parseStored(null, en);
  list[1] = { ...list[1], text: "My own words" };
  const next = renameStarters(list, starterSnapshot(en), starterSnapshot(de));
  assert.equal(next[0].name, de.starters["starter-summarise"].name);
  assert.notEqual(next[0].name, en.starters["starter-summarise"].name);
  assert.equal(next[1].text, "My own words");
  assert.equal(next[1].name, en.starters["starter-explain"].name);
});

function scripted(answers) {
  const calls = [];
  return {
    calls,
    call: async (command, args) => {
      calls.push([command, args]);
      const a = answers[command];
      if (a instanceof Error) throw a;
      return typeof a === "function" ? a(args) : a;
    },
  };
}

test("the store keeps local storage until the app opens, then moves the list once", async () => {
  const storage = new MemoryStorage();
  let appText = null;
  const client = scripted({ quick_prompts_get: () => appText, quick_prompts_set: ({ json }) => { appText = json; return null; } });
  const s = createPromptsStore({ client, storage, texts: () => en });
  s.loadLocal();
  assert.equal(s.list.value.length, 3);
  assert.deepEqual(s.saveTemplate(templates(en)[0]), { ok: true, id: s.list.value[3].id });
  s.saveTemplate(templates(en)[0]);
  assert.deepEqual(s.list.value.map((x) => x.name).slice(3), ["Summarise (copy)", "Summarise (copy 2)"]);
  assert.equal(s.add({ name: "summarise", text: "x" }).error.message, en.nameTaken);
  assert.equal(JSON.parse(storage.getItem("tolvar.quickPrompts")).length, 5);
  assert.equal(client.calls.length, 0, "nothing goes to the app before it opens");

  assert.equal(await s.switchToApp(), true);
  assert.equal(JSON.parse(appText).length, 5, "the local list went to the app");
  assert.equal(storage.getItem("tolvar.quickPrompts"), null);
  const id = s.list.value[4].id;
  assert.equal(s.update(id, { name: "Short", text: " Two lines ", category: "bad" }).ok, true);
  await Promise.resolve();
  const stored = JSON.parse(appText);
  assert.deepEqual(stored[4], { id, name: "Short", text: "Two lines" });
  assert.equal(s.update("gone", { name: "a", text: "b" }).error.message, "That prompt is gone.");
  assert.equal(s.duplicate({ name: "Short", text: "Two lines", category: "bad" }).ok, true);
  assert.deepEqual([s.list.value.at(-1).name, s.list.value.at(-1).category], ["Short (copy)", "custom"]);
  assert.equal(s.remove(id), true);
  assert.equal(storage.getItem("tolvar.quickPrompts"), null, "after the move nothing is written locally");
});

test("the app's own list wins, and failures keep local storage or show the not-saved line", async () => {
  const local = JSON.stringify([{ id: "a", name: "Local", text: "l" }]);
  const storage = new MemoryStorage({ "tolvar.quickPrompts": local });
  const down = scripted({ quick_prompts_get: new Error("locked") });
  const s1 = createPromptsStore({ client: down, storage, texts: () => en });
  assert.equal(await s1.switchToApp(), false);
  assert.equal(storage.getItem("tolvar.quickPrompts"), local);

  const setFails = scripted({ quick_prompts_get: null, quick_prompts_set: new Error("write_blocked") });
  assert.equal(await createPromptsStore({ client: setFails, storage, texts: () => en }).switchToApp(), false);
  assert.equal(storage.getItem("tolvar.quickPrompts"), local);

  const appHas = scripted({ quick_prompts_get: JSON.stringify([{ id: "b", name: "App", text: "a" }]), quick_prompts_set: new Error("full") });
  const s3 = createPromptsStore({ client: appHas, storage, texts: () => en });
  await s3.switchToApp();
  assert.deepEqual(s3.list.value.map((x) => x.name), ["App"]);
  assert.equal(appHas.calls.filter(([c]) => c === "quick_prompts_set").length, 0, "the app's list is never overwritten by the move");
  s3.add({ name: "New", text: "n" });
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(s3.couldNotSave.value, true);
  assert.equal(s3.list.value.length, 2, "the change stays in memory");

  const full = { getItem: () => null, setItem: () => { throw new Error("quota"); }, removeItem() {} };
  const s4 = createPromptsStore({ client: down, storage: full, texts: () => en });
  s4.loadLocal();
  s4.remove("starter-reply");
  assert.equal(s4.couldNotSave.value, true);
});

test("the store renames untouched starters on a language change, writing only a list that was stored", async () => {
  let lang = en;
  const storage = new MemoryStorage();
  const s = createPromptsStore({ client: scripted({}), storage, texts: () => lang });
  s.loadLocal();
  lang = de;
  s.languageChanged();
  assert.equal(s.list.value[0].name, de.starters["starter-summarise"].name);
  assert.equal(storage.getItem("tolvar.quickPrompts"), null, "starters never stored stay unstored");

  const edited = parseStored(null, de).map((x, i) => (i === 0 ? { ...x, text: "Mine" } : x));
  const kept = new MemoryStorage({ "tolvar.quickPrompts": JSON.stringify(edited) });
  lang = de;
  const s2 = createPromptsStore({ client: scripted({}), storage: kept, texts: () => lang });
  s2.loadLocal();
  lang = en;
  s2.languageChanged();
  const written = JSON.parse(kept.getItem("tolvar.quickPrompts"));
  assert.deepEqual(written.map((x) => x.name), [de.starters["starter-summarise"].name, "Explain simply", "Draft a reply"]);
});
