// node --test: the thread store's groups, row times, tag and folder rules,
// and its sequenced loads, against a scripted client.
import test from "node:test";
import assert from "node:assert/strict";

import { createThreadStore, groupThreads, rowTime, readTag, readFolder, threadTitle, threadPreview, sortThreads } from "./thread-store.js";

const at = (y, mo, d, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const NOW = at(2026, 12, 27, 15, 0);

function client(script) {
  const calls = [];
  return {
    calls,
    call: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const entry = script[cmd];
      if (entry === undefined) throw `Command ${cmd} not found`;
      return typeof entry === "function" ? entry(args) : entry;
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h),
  };
}

test("groups: pinned, folders, then today, yesterday and earlier against local midnight", () => {
  const list = sortThreads([
    { id: "old", updatedAt: at(2026, 12, 20) },
    { id: "pin", pinned: true, updatedAt: at(2026, 1, 1) },
    { id: "y", updatedAt: at(2026, 12, 26, 23, 59) },
    { id: "t", updatedAt: at(2026, 12, 27, 0, 0) },
    { id: "w", folder: "Work", updatedAt: at(2026, 12, 27, 9) },
  ]);
  assert.deepEqual(groupThreads(list, { now: NOW }).map((g) => [g.id, g.threads.map((t) => t.id)]),
    [["pinned", ["pin"]], ["folder:Work", ["w"]], ["today", ["t"]], ["yesterday", ["y"]], ["earlier", ["old"]]]);
  assert.deepEqual(groupThreads(list, { now: NOW, folderFilter: "Work" }).map((g) => g.id), ["pinned", "today", "yesterday", "earlier"]);
});

test("row times", () => {
  const cases = [
    [NOW - 59_000, "now"],
    [NOW - 5 * 60_000, "5 min"],
    [at(2026, 12, 27, 10, 0), "5 h"],
    [at(2026, 12, 26, 9, 0), "Yesterday"],
    [at(2026, 12, 23, 9, 0), "4 d"],
    [at(2026, 12, 10, 9, 0), "10 Dec"],
    [at(2025, 3, 2, 9, 0), "2 Mar 2025"],
  ];
  for (const [when, text] of cases) assert.equal(rowTime(when, NOW), text, text);
});

test("titles, previews, tag and folder names", () => {
  assert.equal(threadTitle({ title: "3f2b8c1e-1a2b-4c3d-8e9f-0123456789ab" }), "Untitled");
  assert.equal(threadTitle({ title: "  " }), "Untitled");
  assert.equal(threadTitle({ title: "<b>Plans</b>" }), "<b>Plans</b>");
  assert.equal(threadPreview({ title: "Plans", preview: "  plans " }), null);
  assert.equal(threadPreview({ title: "Plans", preview: "the\n  trip" }), "the trip");
  assert.deepEqual(readTag("  work "), { tag: "work" });
  assert.deepEqual(readTag("   "), { skip: true });
  assert.deepEqual(readTag("a\nb"), { invalid: "A tag cannot contain line breaks or control characters." });
  assert.deepEqual(readTag("x".repeat(33)), { invalid: "A tag can be at most 32 characters." });
  assert.deepEqual(readTag("🙂".repeat(32)), { tag: "🙂".repeat(32) }, "code points, not UTF-16 units");
  assert.deepEqual(readFolder("\u3000Trips "), { name: "Trips" });
  assert.deepEqual(readFolder(" "), { invalid: "A folder needs a name." });
  assert.deepEqual(readFolder("f".repeat(65)), { invalid: "That folder name is too long." });
  assert.deepEqual(readFolder("a\u0007b"), { invalid: "That folder name cannot be used." });
});

test("tags: known spelling, already tagged, the limit, rollback and a gone thread", async () => {
  let fail = null;
  const c = client({
    chat_threads_list: [{ id: "a", tags: ["Work"], updatedAt: 5 }, { id: "b", tags: [], updatedAt: 9 }],
    chat_thread_update: ({ id, tags }) => {
      if (fail) throw fail;
      return { id, tags, updatedAt: 100 };
    },
  });
  const store = createThreadStore(c);
  await store.refreshThreads();
  assert.deepEqual(store.knownTags.value, ["Work"]);
  assert.deepEqual(await store.addThreadTag("b", "work"), { outcome: "added", tag: "Work" });
  assert.equal(store.knownThread("b").updatedAt, 9, "tagging does not move a thread");
  assert.deepEqual(store.visibleThreads.value.map((t) => t.id), ["b", "a"]);
  assert.deepEqual(await store.addThreadTag("b", "WORK"), { outcome: "skipped", tag: "Work" });
  assert.equal(store.tagStatus.value, "Already tagged Work.");
  assert.equal((await store.addThreadTag("b", "bad\ttag")).outcome, "invalid");

  store.patchThread({ id: "b", tags: Array.from({ length: 20 }, (_, i) => `t${i}`), updatedAt: 9 });
  assert.deepEqual(await store.addThreadTag("b", "one more"), { outcome: "invalid", message: "A conversation can have at most 20 tags." });

  fail = { kind: "storage_failure", reason: "disk full" };
  assert.deepEqual(await store.addThreadTag("a", "home"), { outcome: "failed" });
  assert.deepEqual(store.knownThread("a").tags, ["Work"], "the old tags come back");
  assert.equal(store.threadsError.value, "disk full");

  fail = { kind: "unknown_thread" };
  assert.deepEqual(await store.addThreadTag("a", "home"), { outcome: "gone" });
  assert.equal(store.threads.value.some((t) => t.id === "a"), false);
  const writes = c.calls.filter((x) => x.cmd === "chat_thread_update").length;
  assert.equal(writes, 3, "invalid and skipped tags write nothing");
});

test("a search answer that arrives after a newer search began is ignored", async () => {
  const answers = [];
  const store = createThreadStore(client({ chat_threads_list: () => new Promise((r) => answers.push(r)) }));
  store.threadQuery.value = "tr";
  const first = store.refreshThreads();
  store.threadQuery.value = "trip";
  const second = store.refreshThreads();
  answers[1]([{ id: "new", title: "Trip", updatedAt: 2 }]);
  await second;
  answers[0]([{ id: "stale", title: "Tram", updatedAt: 1 }]);
  await first;
  assert.deepEqual(store.threads.value.map((t) => t.id), ["new"]);
  assert.equal(store.threadListKind.value, "search");
});

test("removing the last conversation with the filtered tag clears the filter", async () => {
  let list = [{ id: "a", tags: ["trip"], updatedAt: 1 }];
  const c = client({ chat_threads_list: () => list, chat_thread_delete: null });
  const store = createThreadStore(c);
  await store.refreshThreads();
  await store.chooseTag("trip");
  list = [];
  assert.equal(await store.deleteThread("a"), true);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(store.tagFilter.value, null);
  assert.equal(store.tagStatus.value, "No conversations are tagged trip any more. Showing all conversations.");
});

// A list command over a store of threads, answering pages as the app does.
function pagedServer(threads) {
  return (args) => {
    if (args.archived) return threads.filter((t) => t.archived);
    if (args.query) return threads.filter((t) => t.title.includes(args.query));
    const key = args.tag?.toLowerCase();
    const all = sortThreads(threads.filter((t) => !t.archived && (!key || (t.tags ?? []).some((x) => x.toLowerCase() === key))));
    return args.limit === undefined ? all : all.slice(args.offset ?? 0, (args.offset ?? 0) + args.limit);
  };
}
const many = (n) => Array.from({ length: n }, (_, i) => ({ id: `t${i}`, title: `T ${i}`, updatedAt: 1000 - i, tags: i % 2 ? ["odd"] : [], folder: i === n - 1 ? "Last" : null }));

test("the main list is read in pages; tags come from one whole read after the first page", async () => {
  const threads = many(120);
  const c = client({ chat_threads_list: pagedServer(threads), chat_thread_update: ({ id, archived }) => ({ ...threads.find((t) => t.id === id), archived }) });
  const store = createThreadStore(c);
  await store.refreshThreads();
  const lists = () => c.calls.filter((x) => x.cmd === "chat_threads_list").map((x) => x.args);
  assert.deepEqual(lists(), [{ limit: 50 }, {}], "the first page, then the whole read for tags");
  assert.equal(store.threads.value.length, 50);
  assert.deepEqual(store.knownTags.value, ["odd"]);
  assert.deepEqual(store.knownFolders.value, ["Last"], "a folder on a page not read yet is known");
  assert.equal(store.threadsMore.value, true);

  // Archiving a held row moves the server's offsets; the next page still
  // starts at the first row not held.
  threads[3].archived = true;
  await store.setArchived("t3", true);
  assert.equal(await store.loadMoreThreads(), true);
  assert.equal(lists().at(-1).offset, 49);
  assert.equal(store.visibleThreads.value.length, 99);

  await store.refreshThreads();
  assert.deepEqual(lists().at(-1), { limit: 99 }, "a reload keeps the rows read");
  assert.equal(store.visibleThreads.value.length, 99);

  await store.loadMoreThreads();
  assert.equal(store.threadsMore.value, false, "a short page is the last");
  assert.equal(await store.loadMoreThreads(), false);
  assert.deepEqual(store.visibleThreads.value.map((t) => t.id), sortThreads(threads.filter((t) => !t.archived)).map((t) => t.id),
    "every row once, in order");
});

test("paging by kind: a tag pages with it, search and archived are whole, a reload drops a page in flight", async () => {
  const threads = many(130);
  threads[0].archived = true;
  let hold = null;
  const serve = pagedServer(threads);
  const c = client({
    chat_threads_list: (args) => (hold && args.offset ? new Promise((r) => { hold = () => r(serve(args)); }) : serve(args)),
  });
  const store = createThreadStore(c);
  await store.refreshThreads();
  await store.chooseTag("odd");
  assert.deepEqual(c.calls.at(-1).args, { tag: "odd", limit: 50 }, "a new filter starts at one page");
  await store.loadMoreThreads();
  assert.deepEqual(c.calls.at(-1).args, { tag: "odd", limit: 50, offset: 50 });
  assert.equal(store.visibleThreads.value.length, 65);
  assert.equal(store.threadsMore.value, false);

  store.threadQuery.value = "T 1";
  await store.refreshThreads();
  assert.deepEqual(c.calls.at(-1).args, { query: "T 1", tag: "odd" });
  assert.equal(store.threadsMore.value, false);
  assert.equal(await store.loadMoreThreads(), false, "search has no further page");

  store.threadQuery.value = "";
  await store.chooseTag(null);
  await store.toggleArchivedView();
  assert.deepEqual(c.calls.at(-1).args, { archived: true });
  assert.deepEqual(store.visibleThreads.value.map((t) => t.id), ["t0"]);

  await store.toggleArchivedView();
  hold = true;
  const stale = store.loadMoreThreads();
  const reload = store.refreshThreads();
  await reload;
  hold();
  assert.equal(await stale, false);
  assert.equal(store.visibleThreads.value.length, 50, "the page asked before the reload is not added");
});

test("export: the picked folder is sent, a cancel sends nothing, the notice offers its folder and goes", async () => {
  let picked = null;
  const timers = [];
  const c = {
    ...client({ chat_thread_export: ({ destination }) => `${destination}/trip-0f8fad5b.md` }),
    pickFolder: async (title) => { assert.equal(title, "Save to folder"); return picked; },
    setTimer: (fn) => { timers.push(fn); return timers.length; },
    clearTimer: () => {},
  };
  const store = createThreadStore(c);
  assert.equal(await store.exportThread("t", "markdown"), null);
  assert.equal(c.calls.length, 0, "a cancelled picker exports nothing");
  picked = "/home/me/Notes";
  assert.equal(await store.exportThread("t", "markdown"), "/home/me/Notes/trip-0f8fad5b.md");
  assert.deepEqual(c.calls.at(-1), { cmd: "chat_thread_export", args: { id: "t", format: "markdown", destination: "/home/me/Notes" } });
  assert.equal(store.threadNotice.value, "Saved to /home/me/Notes/trip-0f8fad5b.md");
  assert.deepEqual(store.noticeAction.value, { open: "/home/me/Notes" });
  timers.at(-1)();
  assert.equal(store.threadNotice.value, null);
  assert.equal(store.noticeAction.value, null);
});

test("archiving offers an undo that brings the conversation back", async () => {
  const c = client({
    chat_threads_list: [{ id: "a", title: "Trip", updatedAt: 5 }],
    chat_thread_update: ({ id, archived }) => ({ id, title: "Trip", archived, updatedAt: 5 }),
  });
  const store = createThreadStore(c);
  await store.refreshThreads();
  assert.equal(await store.archiveWithUndo(store.knownThread("a")), true);
  assert.deepEqual(store.visibleThreads.value, []);
  assert.equal(store.threadNotice.value, "Archived “Trip”.");
  assert.equal(await store.undoArchive(), true);
  assert.deepEqual(store.visibleThreads.value.map((t) => t.id), ["a"]);
  assert.equal(store.threadNotice.value, null);
});
