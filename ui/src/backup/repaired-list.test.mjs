// node --test: the list of texts an export saved repaired, drawn by Preact in
// a DOM (jsdom): each row's kind in the page's language and its label in an
// isolate of its own direction, so a right-to-left label or page reorders
// neither the other.
import test from "node:test";
import assert from "node:assert/strict";
import { importBundled, quietPage } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const { root } = quietPage();

const v = await importBundled(`
  export { render, h } from "preact";
  export { Repaired } from "./backup-section.jsx";
  export { setLanguage, registerTranslations } from "../strings/language.js";
  export { default as ja } from "../strings/ja/index.js";
  export { default as jaBackup } from "../strings/ja/backup.js";
  export { default as enBackup } from "../strings/en/backup.js";
`, here);
v.registerTranslations("ja", v.ja);

const result = {
  memories: 2,
  repaired: [
    { table: "memory_version", id: "v1", column: "content", label: "Keeps b\uFFFDes" },
    { table: "commitment", id: "c1", column: "to_whom", label: "\u05E9\u05E8\u05D4\uFFFD" },
  ],
};

test("each repaired text is drawn as its kind and its label in an isolate, in the page's language", async () => {
  for (const [lang, table] of [["en", v.enBackup], ["ja", v.jaBackup]]) {
    await v.setLanguage(lang);
    v.render(v.h(v.Repaired, { result, testid: "repaired" }), root);
    const list = root.querySelector("[data-testid=repaired]");
    assert.ok(list, lang);
    assert.equal(list.querySelector("p").textContent, table.repaired.many.replace("{n}", "2"), lang);
    const rows = [...list.querySelectorAll("li")];
    const row = (kind, label) => table.repaired.row.replace("{kind}", kind).replace("{label}", label);
    assert.deepEqual(rows.map((li) => li.textContent), [
      row(table.repaired.kinds.memory_version, "Keeps b\uFFFDes"), row(table.repaired.kinds.commitment, "\u05E9\u05E8\u05D4\uFFFD"),
    ], lang);
    assert.deepEqual(rows.map((li) => [li.querySelector("bdi").textContent, li.querySelector("bdi").getAttribute("dir")]),
      [["Keeps b\uFFFDes", "auto"], ["\u05E9\u05E8\u05D4\uFFFD", "auto"]], lang);
    v.render(null, root);
  }
  v.render(v.h(v.Repaired, { result: { memories: 2, repaired: [] }, testid: "repaired" }), root);
  assert.equal(root.querySelector("[data-testid=repaired]"), null, "nothing is said when nothing was repaired");
});

test("the rows an export left out are said apart from the repaired ones, each by its kind, in the page's language", async () => {
  const answer = {
    repaired: [{ table: "person_alias", id: "ann\uFFFD", column: "alias", label: "Ann\uFFFD" }],
    left_out: [
      { table: "person_alias", id: "bo\uFFFD", column: "alias", label: "bo\uFFFD" },
      // A document whose copy is not on this device.
      { table: "source_document", id: "d1", column: "file", label: "notes.pdf" },
    ],
  };
  for (const [lang, table] of [["en", v.enBackup], ["ja", v.jaBackup]]) {
    await v.setLanguage(lang);
    v.render(v.h(v.Repaired, { result: answer, list: "left_out", testid: "left-out" }), root);
    const list = root.querySelector("[data-testid=left-out]");
    assert.equal(list.querySelector("p").textContent, table.leftOut.many.replace("{n}", "2"), lang);
    const row = (kind, label) => table.repaired.row.replace("{kind}", kind).replace("{label}", label);
    assert.ok(table.repaired.kinds.source_document, lang);
    assert.deepEqual([...list.querySelectorAll("li")].map((li) => li.textContent),
      [row(table.repaired.kinds.person_alias, "bo\uFFFD"), row(table.repaired.kinds.source_document, "notes.pdf")], lang);
    v.render(null, root);
  }
  v.render(v.h(v.Repaired, { result: { repaired: answer.repaired }, list: "left_out", testid: "left-out" }), root);
  assert.equal(root.querySelector("[data-testid=left-out]"), null, "nothing is said when nothing was left out");
});
