// node --test: the window-wide key match, key labels, the palette's filter
// and selection, the shortcuts rows and the help texts.
import test from "node:test";
import assert from "node:assert/strict";
import { COMMANDS, viewHints, paletteCommands, matchBinding, keyLabel, filterCommands, stepSelection, shortcutRows, platformSteps, parseChangelog, CHANGELOG } from "./shortcuts.js";
import palette from "../strings/en/palette.js";
import { LANGS } from "../strings/i18n.js";

const commands = paletteCommands(palette, () => false);
const key = (k, over = {}) => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...over });

test("the window's keys: Ctrl on Linux, Command on a Mac, never with Shift or Alt", () => {
  const cases = [
    [key("k", { ctrlKey: true }), false, "palette"],
    [key("K", { ctrlKey: true }), false, "palette"],
    [key("k", { ctrlKey: true, shiftKey: true }), false, null],
    [key("k", { ctrlKey: true, altKey: true }), false, null],
    [key("k", { metaKey: true }), false, null],
    [key("k", { ctrlKey: true }), true, null],
    [key("k", { metaKey: true }), true, "palette"],
    [key("k", { metaKey: true, ctrlKey: true }), true, null],
    [key("5", { ctrlKey: true }), false, "view-5"],
    [key("Escape"), false, null],
    [key("n"), false, null],
  ];
  for (const [event, mac, want] of cases) assert.equal(matchBinding(event, mac)?.id ?? null, want, JSON.stringify([event, mac]));
  assert.deepEqual([keyLabel("palette", false), keyLabel("palette", true), keyLabel("edit-last"), keyLabel("stop")], ["Ctrl+K", "⌘K", "↑", "Esc"]);
});

test("the palette's filter and selection", () => {
  const ids = (q) => filterCommands(commands, q).map((c) => c.id);
  assert.deepEqual(ids("go mem"), ["go-memory"]);
  assert.deepEqual(ids("theme: dark"), ["theme-dark"]);
  assert.deepEqual(ids("what\u2019s new"), ["help"]);
  assert.deepEqual(ids("  "), commands.map((c) => c.id));
  assert.deepEqual(ids("nothing like this"), []);
  assert.equal(stepSelection(0, 16, false), 15, "up from the first is the last");
  assert.equal(stepSelection(15, 16, true), 0);
  assert.equal(stepSelection(0, 0, true), 0);
});

// The words a person types for a setting find it in every language, and
// "MCP" is the same word in all of them.
test("the palette finds backup, webhooks and tool servers by their words", async () => {
  const ids = (texts, q, flagOn = () => false) => filterCommands(paletteCommands(texts, flagOn), q).map((c) => c.id);
  const tables = Object.fromEntries(await Promise.all(LANGS.map(async (l) => [l, (await import(`../strings/${l}/palette.js`)).default])));
  for (const [lang, query, want, on] of [
    ["en", "backup", ["export"]],
    ["en", "webhook", ["webhooks"]],
    ["en", "MCP", ["about"]],
    ["en", "mcp", ["tool-servers", "about"], true],
    ["ar", "نسخة احتياطية", ["export"]],
    ["ar", "webhook", ["webhooks"]],
    ["de", "backup", ["export"]],
    ["ja", "バックアップ", ["export"]],
    ["zh-Hans", "备份", ["export"]],
  ]) assert.deepEqual(ids(tables[lang], query, () => !!on), want, `${lang} ${query}`);
  for (const lang of LANGS) {
    assert.ok(ids(tables[lang], "MCP").includes("about"), lang);
    assert.ok(ids(tables[lang], "MCP", () => true).includes("tool-servers"), lang);
  }
  // A command behind an off flag is not offered.
  assert.ok(!commands.some((c) => c.id === "tool-servers"));
  assert.equal(commands.length, COMMANDS.length - 1);
});

test("shortcut rows, platform steps and what's new", () => {
  const rows = shortcutRows(false);
  assert.equal(rows.length, 12);
  assert.deepEqual(rows.find((r) => r.label === "Quit Tolvar"), { label: "Quit Tolvar", keys: "Ctrl+Q", list: ["Ctrl+Q"] });
  assert.equal(matchBinding({ key: "q", ctrlKey: true }, false), null, "the window quits; the page never acts on it");
  assert.deepEqual(rows.find((r) => r.label === "Settings"), { label: "Settings", keys: "Ctrl+, or Ctrl+5", list: ["Ctrl+,", "Ctrl+5"] });
  const steps = palette.howtos.find((h) => h.id === "palette").steps;
  assert.equal(platformSteps(steps, false), "Press Ctrl+K to open the command palette. Ctrl+/ lists every shortcut.");
  assert.equal(platformSteps(steps, true), "Press ⌘K to open the command palette. ⌘/ lists every shortcut.");
  const [entry, ...rest] = parseChangelog(CHANGELOG);
  assert.equal(rest.length, 0);
  assert.deepEqual([entry.version, entry.date, entry.items.length], ["0.1.0", "9 Nov 2026", 4]);
});

test("the sidebar's hints are the shortcut list's keys for the screens it shows, and only those", () => {
  assert.deepEqual(viewHints(["today", "chat", "memory", "models", "settings"]),
    { chat: "Ctrl+1", models: "Ctrl+2", memory: "Ctrl+4", settings: "Ctrl+5" });
  assert.deepEqual(viewHints(["chat", "assistants"]), { chat: "Ctrl+1", assistants: "Ctrl+3" });
});
