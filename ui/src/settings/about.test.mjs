// node --test: the feedback note's checks before any save, the sentences of
// a refused save, the about page's version and build words, and the licence
// list: the file the build makes from the real packages, its shape, search
// and groups.
import test from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { NOTE_MAX, PICTURE_MAX, cutNote, noteTooLong, pictureProblem, saveErrorText, versionWords, buildWords } from "./feedback-rules.js";
import { readLicences, matchingPackages, licenceGroups } from "./licence-rules.js";
import { makeLicences, debianPackages, licenceGroup } from "../../licences.mjs";
import t from "../strings/en/help-about.js";

const uiDir = join(dirname(fileURLToPath(import.meta.url)), "../..");
const png = (size) => {
  const b = new Uint8Array(size);
  b.set([137, 80, 78, 71, 13, 10, 26, 10]);
  return b;
};

test("a picture is kept only as a PNG of at most 8 MiB", () => {
  const jpegNamedPng = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46]);
  for (const [name, bytes, want] of [
    ["a small PNG", png(64), null],
    ["exactly 8 MiB", png(PICTURE_MAX), null],
    ["9 MiB", png(9 * 1024 * 1024), "tooLarge"],
    ["one byte over", png(PICTURE_MAX + 1), "tooLarge"],
    ["a JPEG", jpegNamedPng, "notPng"],
    ["a cut signature", new Uint8Array([137, 80, 78, 71]), "notPng"],
    ["empty", new Uint8Array(0), "empty"],
    ["none", null, "empty"],
  ]) assert.equal(pictureProblem(bytes), want, name);
});

test("the note is cut at 2,000 characters as the person counts them", () => {
  const emoji = "😀".repeat(NOTE_MAX);
  assert.equal(cutNote(emoji), emoji, "2,000 emoji are 2,000 characters, though 4,000 UTF-16 units");
  assert.equal([...cutNote(emoji + "x")].length, NOTE_MAX);
  assert.equal(noteTooLong("a".repeat(2001)), true);
  assert.equal(noteTooLong(emoji), false);
  assert.equal(cutNote("short"), "short");
});

test("a refused save reads as its sentence", () => {
  for (const [error, want] of [
    [{ kind: "empty_content" }, t.emptyNote],
    [{ kind: "too_long", max_chars: 2000, actual_chars: 2001 }, "Nothing was saved: the note is longer than 2000 characters."],
    [{ kind: "document_too_large" }, t.tooLarge],
    [{ kind: "insufficient_space" }, t.noSpace],
    [{ kind: "space_unverified" }, t.spaceUnverified],
    [{ kind: "storage_failure", detail: "that picture is too large to keep with feedback" }, "Nothing was saved: that picture is too large to keep with feedback"],
    [{ kind: "store_unavailable" }, t.storeUnavailable],
    [{ kind: "engine_failure" }, t.unexpected],
    ["a bare text", t.unexpected],
  ]) assert.equal(saveErrorText(error, t), want, JSON.stringify(error));
});

test("version and build words", () => {
  assert.deepEqual(versionWords("0.1.0"), { shown: "0.1.0", beta: true });
  assert.deepEqual(versionWords(""), { shown: "0.1.0", beta: true });
  assert.deepEqual(versionWords("1.2.0"), { shown: "1.2.0", beta: false });
  assert.equal(buildWords({ build: "unknown", commit: "0123456789abcdef" }, t), "commit 01234567");
  assert.equal(buildWords({ build: "", commit: "" }, t), "commit unknown");
  assert.equal(buildWords({ build: "42", commit: "abcdef0123" }, t), "build 42 · commit abcdef01");
  assert.equal(buildWords(null, t), "commit unknown");
});

test("the licence file is made from the installed packages, texts kept as text", () => {
  const file = readLicences(JSON.parse(JSON.stringify(makeLicences({ uiDir, debian: [] }))));
  assert.ok(file, "the made file passes its own reader");
  const preact = file.packages.find((p) => p.name === "preact" && p.kind === "npm");
  assert.equal(preact.licence, "MIT");
  assert.equal(preact.group, "MIT");
  assert.match(file.texts[preact.texts[0]], /Permission is hereby granted/);
  // Dependencies of dependencies are listed too (marked's none; signals needs its core).
  assert.ok(file.packages.some((p) => p.name === "@preact/signals-core"));
  assert.ok(file.not_linked.includes("esbuild"));
  assert.ok(!file.packages.some((p) => p.name === "esbuild"), "build tools are not listed as shipped");
});

test("a Debian copyright file gives the main licence, its copyright lines and the whole text", () => {
  const root = mkdtempSync(join(tmpdir(), "licences-"));
  const copyright = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nUpstream-Name: demo\n\n" +
    "Files: debian/*\nCopyright: 2020 Packager\nLicense: GPL-2+\n\n" +
    "Files: *\nCopyright: 2001-2020 Ann Author\n 2019 Bo Builder\nLicense: LGPL-2.1+ and Expat\n\nLicense: LGPL-2.1+\n <script>not markup</script>\n";
  mkdirSync(join(root, "libdemo1"));
  writeFileSync(join(root, "libdemo1", "copyright"), copyright);
  const texts = {};
  const [entry, ...rest] = debianPackages(["libdemo1", "libabsent0"], texts, { docRoot: root, version: () => "1.0-1" });
  assert.equal(rest.length, 0, "a package that is not installed is left out");
  assert.deepEqual({ ...entry, texts: undefined, note: undefined },
    { kind: "debian", name: "libdemo1", version: "1.0-1", licence: "LGPL-2.1+ and Expat", group: "LGPL", copyright: "2001-2020 Ann Author\n2019 Bo Builder", texts: undefined, note: undefined });
  assert.equal(texts[entry.texts[0]], copyright);
  assert.equal(licenceGroup("Apache-2.0 OR MIT"), "Apache-2.0");
  assert.equal(licenceGroup("curl"), "Other");
});

test("the licence list refuses a wrong file, searches every word, groups largest first", () => {
  for (const bad of [null, {}, { schema: 2, packages: [], texts: {} }, { schema: 1, packages: {}, texts: {} }, { schema: 1, packages: [] }, { schema: 1, packages: [], texts: [] }]) {
    assert.equal(readLicences(bad), null, JSON.stringify(bad));
  }
  const packages = [
    { name: "preact", version: "11.3.0", licence: "MIT", group: "MIT", copyright: "Copyright (c) Jason Miller" },
    { name: "marked", version: "18.4.4", licence: "MIT", group: "MIT" },
    { name: "libssl3", version: "3.0.19", licence: "Apache-2.0", group: "Apache-2.0" },
    { name: "dompurify", version: "3.5.2", licence: "(MPL-2.0 OR Apache-2.0)", group: "MPL" },
  ];
  assert.deepEqual(matchingPackages(packages, "PREACT").map((p) => p.name), ["preact"]);
  assert.deepEqual(matchingPackages(packages, "mit miller").map((p) => p.name), ["preact"]);
  assert.deepEqual(matchingPackages(packages, "apache").map((p) => p.name), ["libssl3", "dompurify"]);
  assert.deepEqual(matchingPackages(packages, "gpl"), []);
  assert.equal(matchingPackages(packages, "  ").length, 4);
  assert.deepEqual(licenceGroups(packages).map((g) => [g.name, g.entries.map((e) => e.name)]),
    [["MIT", ["marked", "preact"]], ["Apache-2.0", ["libssl3"]], ["MPL", ["dompurify"]]]);
});
