// node --test: the page's local storage is the one thing the web view keeps
// on disk, so it holds only the first-paint choices, never anything personal.
import test from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const FIRST_PAINT_KEYS = ["tolvar.theme", "tolvar.pack", "tolvar.colour", "tolvar.fontSize", "tolvar.langChoice", "tolvar.language"];
const here = new URL(".", import.meta.url).pathname;

function sources(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.(js|jsx|mjs)$/.test(entry.name) && !/\.test\.mjs$/.test(entry.name) ? [path] : [];
  });
}

test("only first-paint choices go into local storage", () => {
  const keys = [];
  for (const file of sources(here)) {
    const text = readFileSync(file, "utf8");
    if (!/localStorage|sessionStorage|indexedDB/.test(text)) continue;
    assert.doesNotMatch(text, /sessionStorage|indexedDB/, file);
    for (const match of text.matchAll(/\.(?:getItem|setItem|removeItem)\(\s*([^,)]*)/g)) {
      const key = match[1].trim();
      assert.match(key, /^"[^"]*"$/, `${file}: a storage key must be a fixed text, not ${key}`);
      keys.push(key.slice(1, -1));
    }
  }
  assert.ok(keys.length > 0, "the first-paint script reads its choices");
  for (const key of keys) assert.ok(FIRST_PAINT_KEYS.includes(key), `local storage key ${key}`);
});
