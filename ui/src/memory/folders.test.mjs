// node --test: the knowledge folders of the Documents tab: a row's lines
// and controls by state, where an added folder goes, and the store against
// a scripted app: the picker, indexing, watch, forget with its question,
// and list reads that answer late.
import test from "node:test";
import assert from "node:assert/strict";
import { folderLines, placeFolder, replaceFolder, folderErrorNotice, folderNoticeText, folderLabel } from "./folders-rules.js";
import { createFoldersStore } from "./folders-store.js";
import { createDocumentsStore } from "./documents-store.js";
import t from "../strings/en/documents.js";

const folder = (over) => ({ folderId: "f1", name: "Notes", path: "/home/ann/Notes", watching: true, gone: false, fileCount: 3, skipped: 0, ...over });

test("a folder row's lines and controls by state", () => {
  for (const [over, computer, want] of [
    [{}, true, { status: "3 files read", watch: "Watching for changes", canWatch: true }],
    [{ fileCount: 1 }, true, { status: "1 file read", watch: "Watching for changes", canWatch: true }],
    [{ fileCount: 0, watching: false }, true, { status: "0 files read", watch: "Not watching", canWatch: true }],
    [{ skipped: 2 }, true, { status: "3 files read · Skipped 2 files that Tolvar does not read.", watch: "Watching for changes", canWatch: true }],
    [{ skipped: 1 }, true, { status: "3 files read · Skipped 1 file that Tolvar does not read.", watch: "Watching for changes", canWatch: true }],
    // Each reason the walk knows, then the rest as not read.
    [{ skipped: 6, skippedBy: { notAFile: 1, tooLarge: 2, unreadable: 1 } }, true,
      { status: "3 files read · Skipped 1 name that holds a FIFO, a device or a socket, not a file. Skipped 2 files too large to read. Skipped 1 file that could not be read. Skipped 2 files that Tolvar does not read.", watch: "Watching for changes", canWatch: true }],
    // Too slow to read: told apart from a file that could not be read.
    [{ skipped: 21, skippedBy: { notAFile: 0, tooLarge: 0, unreadable: 1, tooSlow: 20 } }, true,
      { status: "3 files read · Skipped 1 file that could not be read. Skipped 20 files that took too long to read.", watch: "Watching for changes", canWatch: true }],
    [{ skipped: 1, skippedBy: { tooSlow: 1 } }, true,
      { status: "3 files read · Skipped 1 file that took too long to read.", watch: "Watching for changes", canWatch: true }],
    // Waiting to be read again (the computer was busy): never said to be unreadable.
    [{ skipped: 3, skippedBy: { notAFile: 0, tooLarge: 0, unreadable: 0, tooSlow: 0, readLater: 2 } }, true,
      { status: "3 files read · 2 files are waiting to be read again. Skipped 1 file that Tolvar does not read.", watch: "Watching for changes", canWatch: true }],
    [{ skipped: 2, skippedBy: { unreadable: 1, readLater: 1 } }, true,
      { status: "3 files read · Skipped 1 file that could not be read. 1 file is waiting to be read again.", watch: "Watching for changes", canWatch: true }],
    [{ skipped: 2, skippedBy: { notAFile: 2, tooLarge: 0, unreadable: 0 } }, true,
      { status: "3 files read · Skipped 2 names that hold a FIFO, a device or a socket, not a file.", watch: "Watching for changes", canWatch: true }],
    // Counts past the whole, or not numbers, never say more than was skipped.
    [{ skipped: 1, skippedBy: { notAFile: 5, tooLarge: "x", unreadable: -3 } }, true,
      { status: "3 files read · Skipped 1 name that holds a FIFO, a device or a socket, not a file.", watch: "Watching for changes", canWatch: true }],
    [{ skipped: 0, skippedBy: { notAFile: 2 } }, true, { status: "3 files read", watch: "Watching for changes", canWatch: true }],
    [{ gone: true, watching: false }, true, { status: "This folder is not here anymore. Your files stay yours. Tolvar stopped watching.", watch: null, canWatch: false }],
    [{}, false, { status: "3 files read", watch: "Not watching", canWatch: false }],
  ]) {
    assert.deepEqual(folderLines(folder(over), t, computer), want, JSON.stringify([over, computer]));
  }
  assert.equal(folderLabel(folder({ name: "<b>Work</b>" }), t), "Folder, <b>Work</b>");
});

test("an added folder goes first in place of its own row; a change never revives a forgotten one", () => {
  const list = [folder({ folderId: "a" }), folder({ folderId: "b" }), folder({ folderId: "c" })];
  assert.deepEqual(placeFolder(list, folder({ folderId: "b", fileCount: 9 })).map((f) => [f.folderId, f.fileCount]), [["b", 9], ["a", 3], ["c", 3]]);
  assert.deepEqual(placeFolder([], folder({ folderId: "n" })).map((f) => f.folderId), ["n"]);
  assert.deepEqual(replaceFolder(list, folder({ folderId: "b", watching: false })).map((f) => f.watching), [true, false, true]);
  assert.deepEqual(replaceFolder(list, folder({ folderId: "gone" })).map((f) => f.folderId), ["a", "b", "c"]);
  const text = (e) => folderNoticeText(folderErrorNotice(e, (x) => `client:${x.kind}`), t);
  assert.equal(text({ kind: "storage_failure", detail: "That folder can't be added. Choose a folder that is on this device." }), t.folderRefused);
  assert.equal(text({ kind: "storage_failure", detail: "That folder can't be added. Its name is a link that leads round in a loop, to no folder." }), t.folderLinkLoop);
  assert.equal(folderNoticeText({ linkLoop: true }, { ...t, folderLinkLoop: "Schleife" }), "Schleife", "follows the page's language");
  assert.equal(text({ kind: "storage_failure", detail: "that folder is not in the list" }), "client:storage_failure");
  assert.equal(text({ kind: "write_blocked", reason: "x" }), "client:write_blocked");
});

function scripted(answers = {}, pick = async () => "/home/ann/Notes") {
  const calls = [];
  return {
    calls,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    call: async (cmd, args) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (typeof a === "function") return a(args);
      if (a && a.fail) throw a.fail;
      return a;
    },
    pick,
  };
}
const make = (client, computer = true) => createFoldersStore(client, { texts: () => t, errorText: (e) => `client:${e?.kind}`, computer });
const later = () => {
  let resolve;
  let reject;
  const promise = new Promise((ok, no) => { resolve = ok; reject = no; });
  return { promise, resolve, reject };
};

test("adding a folder: a directory picked, indexing while it runs, the folder first, skipped files said", async () => {
  const added = later();
  const picks = [];
  const client = scripted({ knowledge_add_folder: () => added.promise }, async (options) => { picks.push(options); return "/home/ann/Notes"; });
  const k = make(client);
  k.folders.value = [folder({ folderId: "old" })];
  k.notice.value = { text: "earlier" };
  const adding = k.addFolder();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(picks, [{ directory: true, title: "Choose a folder" }]);
  assert.equal(k.notice.value, null);
  assert.equal(k.indexing.value, true);
  assert.deepEqual(client.named("knowledge_add_folder")[0].args, { path: "/home/ann/Notes", watch: true });
  // A second add while indexing is ignored.
  await k.addFolder();
  assert.equal(client.named("knowledge_add_folder").length, 1);
  const by = { notAFile: 1, tooLarge: 0, unreadable: 0 };
  added.resolve({ folder: folder({ folderId: "new", skipped: 2, skippedBy: by }), skipped: 2 });
  await adding;
  assert.equal(k.indexing.value, false);
  assert.deepEqual(k.folders.value.map((f) => f.folderId), ["new", "old"]);
  assert.equal(k.noticeText(), "Skipped 1 name that holds a FIFO, a device or a socket, not a file. Skipped 1 file that Tolvar does not read.");
  assert.equal(folderLines(k.folders.value[0], t).status, "3 files read · " + k.noticeText(), "the row says what the add said");
  // The notice is kept as what it says, so another language words it anew.
  assert.equal(folderNoticeText({ skipped: 2 }, { ...t, skippedMany: "{n} übersprungen" }), "2 übersprungen");

  // Handhelds add without watching.
  const phone = scripted({ knowledge_add_folder: { folder: folder(), skipped: 0 } });
  const p = make(phone, false);
  await p.addFolder();
  assert.equal(phone.named("knowledge_add_folder")[0].args.watch, false);
  assert.equal(p.notice.value, null);
});

test("a picker that fails, a choice not made and a refused folder", async () => {
  const broken = scripted({}, async () => { throw new Error("no portal"); });
  const b = make(broken);
  await b.addFolder();
  assert.equal(b.noticeText(), "Couldn't open the folder picker. Try again.");
  assert.equal(broken.calls.length, 0);

  for (const answer of [null, [], ""]) {
    const none = scripted({}, async () => answer);
    const n = make(none);
    await n.addFolder();
    assert.deepEqual([none.calls.length, n.indexing.value, n.notice.value], [0, false, null]);
  }

  const refused = scripted({ knowledge_add_folder: { fail: { kind: "storage_failure", detail: "That folder can't be added. Choose a folder that is on this device." } } },
    async () => ["/dev/null"]);
  const r = make(refused);
  await r.addFolder();
  assert.deepEqual([r.noticeText(), r.indexing.value, r.folders.value], [t.folderRefused, false, []]);
});

test("watching is switched by the app's answer; a failure goes to the notice", async () => {
  const client = scripted({ knowledge_set_watch: (a) => folder({ folderId: a.folderId, watching: a.watching }) });
  const k = make(client);
  k.folders.value = [folder({ folderId: "a" }), folder({ folderId: "b" })];
  await k.setWatch("b", false);
  assert.deepEqual(client.named("knowledge_set_watch")[0].args, { folderId: "b", watching: false, allowWatch: true });
  assert.deepEqual(k.folders.value.map((f) => f.watching), [true, false]);

  const failing = scripted({ knowledge_set_watch: { fail: { kind: "write_blocked", reason: "locked" } } });
  const f = make(failing);
  f.folders.value = [folder()];
  await f.setWatch("f1", false);
  assert.deepEqual([f.noticeText(), f.folders.value[0].watching], ["client:write_blocked", true]);
});

test("forgetting a folder asks first; a failure returns to the question; adding waits while it is open", async () => {
  const answers = { knowledge_forget_folder: { fail: { kind: "storage_failure", detail: "that folder is not in the list" } } };
  const client = scripted(answers);
  const k = make(client);
  k.folders.value = [folder({ folderId: "a" }), folder({ folderId: "b", name: "Work" })];
  k.startForget("b");
  assert.deepEqual(k.forgetFolder.value, { state: "confirm", folder: k.folders.value[1] });
  await k.addFolder();
  assert.equal(client.named("knowledge_add_folder").length, 0);
  await k.confirmForget();
  assert.deepEqual([k.forgetFolder.value.state, k.noticeText(), k.folders.value.length], ["confirm", "client:storage_failure", 2]);

  const gate = later();
  answers.knowledge_forget_folder = () => gate.promise;
  const forgetting = k.confirmForget();
  assert.equal(k.forgetFolder.value.state, "working");
  k.cancelForget();
  assert.equal(k.forgetFolder.value.state, "working");
  gate.resolve(null);
  await forgetting;
  assert.deepEqual(client.named("knowledge_forget_folder").at(-1).args, { folderId: "b" });
  assert.deepEqual([k.forgetFolder.value.state, k.folders.value.map((f) => f.folderId)], ["closed", ["a"]]);

  k.startForget("a");
  k.cancelForget();
  assert.equal(k.forgetFolder.value.state, "closed");
  assert.equal(client.named("knowledge_forget_folder").length, 2);
});

test("a list read that answers after an add or a forget is dropped", async () => {
  const slow = later();
  const client = scripted({
    knowledge_folders: () => slow.promise,
    knowledge_embedding_status: { activeModelId: "fast", fastReady: false },
    knowledge_add_folder: { folder: folder({ folderId: "new" }), skipped: 0 },
  });
  const k = make(client);
  const loading = k.load();
  await k.addFolder();
  slow.resolve([folder({ folderId: "stale" })]);
  await loading;
  assert.deepEqual(k.folders.value.map((f) => f.folderId), ["new"]);
  assert.deepEqual(k.embedding.value, { activeModelId: "fast", fastReady: false });

  // Two reads in a row: only the newer one counts, whichever answers last.
  const first = later();
  const second = later();
  const queue = [first, second];
  const twice = scripted({ knowledge_folders: () => queue.shift().promise, knowledge_embedding_status: { fastReady: true } });
  const w = make(twice);
  const a = w.load();
  const b = w.load();
  second.resolve([folder({ folderId: "newer" })]);
  first.resolve([folder({ folderId: "older" })]);
  await Promise.all([a, b]);
  assert.deepEqual(w.folders.value.map((f) => f.folderId), ["newer"]);
});

test("the documents load reads the folders and the search status before it counts as loaded", async () => {
  const folders = later();
  const client = scripted({
    memory_documents: [], knowledge_folders: () => folders.promise, knowledge_embedding_status: { activeModelId: "fast", fastReady: true },
  });
  const viewer = { passage: { value: { status: "closed" } }, open() {}, close() {} };
  const d = createDocumentsStore(client, { texts: () => t, viewer });
  const loading = d.loadDocuments();
  await new Promise((r) => setImmediate(r));
  assert.equal(d.documentsLoaded.value, false);
  folders.resolve([folder()]);
  await loading;
  assert.deepEqual([d.documentsLoaded.value, d.knowledge.folders.value.length, d.knowledge.embedding.value.fastReady], [true, 1, true]);

  // A failed folder read goes to the folder notice; the documents still load.
  const failing = scripted({ memory_documents: [], knowledge_folders: { fail: { kind: "store_unavailable" } }, knowledge_embedding_status: { fail: { kind: "x" } } });
  const f = createDocumentsStore(failing, { texts: () => t, viewer, errorText: (e) => `client:${e.kind}` });
  await f.loadDocuments();
  assert.deepEqual([f.documentsLoaded.value, f.documentsError.value, f.knowledge.noticeText(), f.knowledge.embedding.value],
    [true, null, "client:store_unavailable", null]);

  // Leaving the tab closes the forget-folder question.
  d.knowledge.startForget("f1");
  d.leaveTab();
  assert.equal(d.knowledge.forgetFolder.value.state, "closed");
});
