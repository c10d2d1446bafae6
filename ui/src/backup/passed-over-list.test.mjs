// node --test: what a restore left out, drawn by Preact in a DOM (jsdom) in
// the page's language from the core's keys, never the core's own English:
// each part by its kind and why, its name in an isolate of its own direction.
import test from "node:test";
import assert from "node:assert/strict";
import { importBundled, quietPage } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const { root } = quietPage();

const v = await importBundled(`
  export { render, h } from "preact";
  export { PassedOver } from "./backup-section.jsx";
  export { restoreLines } from "./backup-rules.js";
  export { setLanguage, registerTranslations } from "../strings/language.js";
  export { default as ar } from "../strings/ar/index.js";
  export { default as arBackup } from "../strings/ar/backup.js";
  export { default as enBackup } from "../strings/en/backup.js";
`, here);
v.registerTranslations("ar", v.ar);

// As the core answers a restore that left a chat and a person out.
const result = {
  chats: 1,
  passed_over: ["conversation t-1: deleted since the backup was made", "person Jo: person_alias Jo is not valid",
    "message m-1: the message it was written under is not here; it is restored as written under none"],
  passed_over_items: [
    { kind: "thread", name: "t-1", why: "removed" },
    { kind: "person_alias", name: "\u05D9\u05D5", why: "refused" },
    { kind: "message", name: "m-1", why: "absent" },
  ],
  passed_over_more: 0,
};

test("the parts a restore left out are said in the page's language, Arabic and English", async () => {
  for (const [lang, table] of [["en", v.enBackup], ["ar", v.arBackup]]) {
    await v.setLanguage(lang);
    const lines = v.restoreLines(result, table).passedOver;
    v.render(v.h(v.PassedOver, { lines }), root);
    const list = root.querySelector("[data-testid=restore-passed-over]");
    assert.equal(list.querySelector("p").textContent, table.restore.passedOver.replace("{count}", "3"), lang);
    const g = table.restore.passed;
    const row = (kind, name, why) => g.row.replace("{kind}", kind).replace("{name}", name).replace("{why}", why);
    const items = [...list.querySelectorAll("li")];
    assert.deepEqual(items.map((li) => li.textContent), [
      row(g.kinds.thread, "t-1", g.whys.removed), row(g.kinds.person_alias, "\u05D9\u05D5", g.whys.refused),
      row(g.kinds.message, "m-1", g.whys.absent),
    ], lang);
    assert.deepEqual(items.map((li) => li.querySelector("bdi").getAttribute("dir")), ["auto", "auto", "auto"], lang);
    for (const said of result.passed_over)
      assert.ok(!list.textContent.includes(said), `${lang}: not the core's words`);
    v.render(null, root);
  }
  assert.notEqual(v.arBackup.restore.passed.whys.removed, v.enBackup.restore.passed.whys.removed, "Arabic is its own");
});
