// node --test: the web view's storage is reached only through the storage
// catalogue (and the first-paint script, which reads its own choices), every
// key is a catalogue key beginning with "tolvar.", nothing is written to the
// session store, and no other browser store is used.
import test from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { KEYS } from "./state/storage.js";

const FIRST_PAINT_KEYS = ["tolvar.theme", "tolvar.pack", "tolvar.colour", "tolvar.fontSize", "tolvar.langChoice", "tolvar.language"];
const here = new URL(".", import.meta.url).pathname;
const OWNERS = [join(here, "state/storage.js"), join(here, "theme-init.js")];

function sources(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return entry.name === "test-support" ? [] : sources(path);
    return /\.(js|jsx|mjs)$/.test(entry.name) && !/\.test\.mjs$/.test(entry.name) ? [path] : [];
  });
}

test("only the catalogue and the first-paint script reach web storage", () => {
  for (const file of sources(here)) {
    const text = readFileSync(file, "utf8");
    assert.doesNotMatch(text, /indexedDB|document\.cookie/, file);
    if (!OWNERS.includes(file)) assert.doesNotMatch(text, /localStorage|sessionStorage|\.setItem\(|\.getItem\(/, file);
  }
});

test("the first-paint script reads only its own choices", () => {
  const text = readFileSync(join(here, "theme-init.js"), "utf8");
  const keys = [...text.matchAll(/\.getItem\(\s*"([^"]*)"/g)].map((m) => m[1]);
  assert.ok(keys.length > 0);
  for (const key of keys) assert.ok(FIRST_PAINT_KEYS.includes(key), key);
  assert.doesNotMatch(text, /setItem|sessionStorage/);
});

test("every catalogue key begins with tolvar. and the session store is only ever cleared", () => {
  for (const key of Object.values(KEYS)) assert.match(key, /^tolvar\.[A-Za-z0-9.]+$/);
  for (const key of FIRST_PAINT_KEYS) assert.ok(Object.values(KEYS).includes(key), key);
  const text = readFileSync(join(here, "state/storage.js"), "utf8");
  assert.doesNotMatch(text, /\.(?:getItem|setItem|removeItem)\(\s*"/, "keys come from the catalogue");
  assert.doesNotMatch(text, /sessionStorage\.(?:setItem|getItem)/);
});
