// node --test: the composer's chips and notices: the context levels, token
// counts, the context box, file icons, picked paths and the tools folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { attachRefusal, attachmentIcon, refusedPictureKind, contextBox, contextLevel, folderName, photoName, pickedPath, seeingModel, startFailure, tokensText, toolsFolderLine, tooManyPicturesWords } from "./composer-items.js";

test("the context notice starts at 80 % and is full from 95 %", () => {
  const cases = [
    [{ used: 79, limit: 100 }, null],
    [{ used: 80, limit: 100 }, "warn"],
    [{ used: 94, limit: 100 }, "warn"],
    [{ used: 95, limit: 100 }, "full"],
    [{ used: 300, limit: 100 }, "full"],
    [{ used: 50, limit: 0 }, null],
    // Against the answer's room taken off the window: 2,500 of a 4,096
    // window is well short of it, but past four fifths of 3,072.
    [{ used: 2500, limit: 4096, budget: 3072 }, "warn"],
    [{ used: 2950, limit: 4096, budget: 3072 }, "full"],
    [{ used: 2400, limit: 4096, budget: 3072 }, null],
    [{ used: 80, limit: 100, budget: 0 }, "warn"],
    // What the chat held before the question decides: a long question in a
    // new chat, or beside a refused one, is not a long chat; a long chat is.
    [{ used: 3072, history: 0, limit: 4096, budget: 3072 }, null],
    [{ used: 3072, history: 2457, limit: 4096, budget: 3072 }, null],
    [{ used: 3072, history: 2458, limit: 4096, budget: 3072 }, "warn"],
    [{ used: 3072, history: 2919, limit: 4096, budget: 3072 }, "full"],
    [{ used: 100, history: 80, limit: 100 }, "warn"],
    [null, null],
  ];
  for (const [usage, level] of cases) assert.equal(contextLevel(usage), level, JSON.stringify(usage));
});

test("token counts read as thousands from 1000 in the page's own words for them, with at most one decimal", () => {
  const cases = [
    ["en", 999, "999"], ["en", 1000, "1K"], ["en", 1250, "1.3K"], ["en", 9999, "10K"], ["en", 12600, "12.6K"], ["en", 125400, "125.4K"],
    ["en", 2_345_678, "2.3M"], ["en", -4, "0"],
    // No Latin "k" in a sentence of another script; the figures stay Latin as every figure of the page.
    ["ar", 1800, "1.8\u00A0ألف"], ["ar", 35123, "35.1\u00A0ألف"], ["ar", 999, "999"], ["ur", 1800, "1.8\u00A0ہزار"], ["hi", 35123, "35.1\u00A0हज़ार"],
    ["ja", 35123, "3.5万"], ["zh-Hans", 1800, "1800"], ["fr", 1800, "1,8\u00A0k"],
  ];
  for (const [lang, n, text] of cases) assert.equal(tokensText(n, lang), text, `${lang} ${n}`);
});

test("the context box takes 8192 for an unknown window and keeps its bar visible", () => {
  assert.deepEqual(contextBox({ used: 4096, limit: 0 }), { used: 4096, limit: 8192, pct: 50, width: 50 });
  assert.deepEqual(contextBox({ used: 3, limit: 1000 }), { used: 3, limit: 1000, pct: 0, width: 2 });
  assert.deepEqual(contextBox({ used: 5000, limit: 4000 }), { used: 5000, limit: 4000, pct: 100, width: 100 });
  assert.deepEqual(contextBox(null), { used: 0, limit: 8192, pct: 0, width: 2 });
});

test("a file to send shows a picture, PDF, code or text icon", () => {
  const cases = [
    [{ kind: "image", name: "a.png", mime: "image/png" }, "image"],
    [{ kind: "file", name: "cat.JPG", mime: "image/jpeg" }, "image"],
    [{ kind: "file", name: "r.pdf", mime: "application/pdf" }, "pdf"],
    [{ kind: "file", name: "main.RS", mime: "text/plain" }, "code"],
    [{ kind: "file", name: "notes.md", mime: "text/markdown" }, "text"],
    [{ kind: "file", name: ".py", mime: "text/plain" }, "text"],
  ];
  for (const [file, icon] of cases) assert.equal(attachmentIcon(file), icon, file.name);
});

test("a picked file or dropped address becomes a path", () => {
  const cases = [
    ["/home/ann/a.txt", "/home/ann/a.txt"],
    [["", "  ", "/tmp/b.pdf", "/tmp/c"], "/tmp/b.pdf"],
    ["file:///home/ann/My%20Notes.md", "/home/ann/My Notes.md"],
    ["file://localhost/tmp/x.txt", "/tmp/x.txt"],
    ["file:///tmp/100%.txt", "/tmp/100%.txt"],
    [[], null],
    [null, null],
    ["   ", null],
  ];
  for (const [answer, path] of cases) assert.equal(pickedPath(answer), path, JSON.stringify(answer));
});

test("the tools folder is named by its last component", () => {
  assert.equal(folderName("/home/ann/Projects/"), "Projects");
  assert.equal(folderName("C:\\Users\\ann\\Docs"), "Docs");
  assert.equal(folderName("/"), "/");
});

test("the model offered for pictures sees them and runs here: the default first, else one that fits, else the first", () => {
  const m = (id, extra = {}) => ({ id, vision: true, fit: "tight", ...extra });
  const cases = [
    // models, default -> offered
    [[m("a"), m("b", { fit: "fits" }), m("c")], "c", "c"],
    [[m("a"), m("b", { fit: "fits" })], "x", "b"],
    [[m("a"), m("b")], null, "a"],
    [[m("big", { fit: "tooBig" }), m("sys", { source: "system" }), m("blind", { vision: false, fit: "fits" })], "big", null],
    [[], null, null],
  ];
  for (const [models, defaultId, want] of cases) assert.equal(seeingModel(models, defaultId)?.id ?? null, want, JSON.stringify(models));
});

test("the tools folder line says tools read it only for a model that is offered tools", () => {
  const t = { folderLine: "reads", folderNoTools: "nothing reads" };
  assert.equal(toolsFolderLine({ id: "a", goodWithTools: true }, t), "reads");
  for (const model of [{ id: "b", goodWithTools: false }, { id: "c" }, undefined]) assert.equal(toolsFolderLine(model, t), "nothing reads");
});

test("a camera photo is named by its local time, and a camera that will not start is refused or absent", () => {
  assert.equal(photoName(new Date(2026, 0, 5, 7, 3, 9)), "photo-20260105-070309.jpg");
  assert.equal(photoName(new Date(2026, 11, 31, 23, 59, 58)), "photo-20261231-235958.jpg");
  for (const name of ["NotAllowedError", "PermissionDeniedError", "SecurityError"]) assert.equal(startFailure({ name }), "refused", name);
  for (const error of [{ name: "NotFoundError" }, { name: "NotReadableError" }, new Error("x"), undefined]) assert.equal(startFailure(error), "none");
});

test("a refused attachment is known by its cause as the app words it", () => {
  const cases = [
    ["cannot read the file: no file", "noFileThere"],
    ["cannot read the file: no file: a part of its path is a file, not a folder", "noFileThere"],
    ["cannot read the file: a link that leads round in a loop, to no file", "fileUnreadable"],
    ["cannot read the file: a file Tolvar is not allowed to read", "fileUnreadable"],
    ["that is not a file", null],
    ["the file is a link; attach the file it points to", "linkFile"],
    ["files of type .bin are not supported yet", "typeUnsupported"],
    ["files of type . are not supported yet", "typeUnsupported"],
    ["the file is a picture in the HEIC format, which this computer cannot read; save it as PNG or JPEG", "kindUnreadable"],
    ["the file is a picture in the animated WebP format, which this computer cannot read; save it as PNG or JPEG", "kindUnreadable"],
    ["the picture cannot be read; send it as a PNG or JPEG file", null],
    ["This file cannot be opened here.", null],
    ["a reply is already being written", null],
  ];
  for (const [reason, key] of cases) assert.equal(attachRefusal({ kind: "invalid_chat_operation", reason }), key, reason);
  assert.equal(attachRefusal({ kind: "storage_failure", reason: "that is not a file" }), null, "another kind is not a refusal to attach");
  assert.equal(attachRefusal(null), null);
  const refusal = (reason) => ({ kind: "invalid_chat_operation", reason });
  const picture = (format) => cases.find(([reason]) => reason.includes(` in the ${format} format`))[0];
  assert.equal(refusedPictureKind(refusal(picture("HEIC"))), "HEIC");
  assert.equal(refusedPictureKind(refusal(picture("animated WebP"))), "animated WebP");
  assert.equal(refusedPictureKind(refusal("files of type .heic are not supported yet")), null);
});

test("the pictures left out of a question are named as one or as many", async () => {
  const t = (await import("../strings/en/chat-bar.js")).default;
  const cases = [[1, 1, "Ask about it"], [1, 3, "Ask about them"], [4, 1, "Ask about it"], [4, 2, "Ask about them"]];
  for (const [most, left, want] of cases) {
    const words = tooManyPicturesWords(most, left, t);
    assert.ok(words.includes(want), `${most}/${left}: ${words}`);
    assert.equal(words.includes("{n}"), most !== 1, `${most}/${left}: ${words}`);
  }
});
