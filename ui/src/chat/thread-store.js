// The thread store: the list of conversations, its search and filters, and
// the per-thread actions. Every list request carries a sequence number and
// only the newest answer is applied; a failed action leaves the list as it
// was (tags are rolled back). The main list is read a page at a time.
import { signal, computed, batch } from "@preact/signals";
import { conversationsErrorText } from "../ipc/errors.js";
import { threadText } from "../strings/tables/threads.js";
import { fill } from "../strings/language.js";
import { ltrIsolate } from "../strings/formats.js";

export const SEARCH_DEBOUNCE_MS = 200;
export const TAG_MAX = 32;
export const TAGS_PER_THREAD = 20;
export const FOLDER_MAX = 64;
export const THREAD_PAGE = 50;
// How long a saved-file notice stays.
export const NOTICE_MS = 10_000;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

const codePoints = (text) => [...text].length;
const byText = (a, b) => {
  const x = a.toLowerCase();
  const y = b.toLowerCase();
  return x < y ? -1 : x > y ? 1 : a < b ? -1 : a > b ? 1 : 0;
};

export function sortThreads(list) {
  return [...list].sort((a, b) => (b.pinned === true) - (a.pinned === true) || (b.updatedAt ?? 0) - (a.updatedAt ?? 0));
}

export function threadTitle(thread) {
  const title = typeof thread?.title === "string" ? thread.title.trim() : "";
  return title === "" || UUID.test(title) ? threadText.untitled : title;
}

export function threadPreview(thread) {
  const preview = typeof thread?.preview === "string" ? thread.preview.replace(/\s+/g, " ").trim() : "";
  if (!preview || preview.toLowerCase() === threadTitle(thread).toLowerCase()) return null;
  return preview;
}

function midnight(ms) {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// "Today", "Yesterday" or "Earlier", against local midnight.
export function dateGroup(updatedAt, now = Date.now()) {
  const today = midnight(now);
  if (updatedAt >= today) return "today";
  const yesterday = midnight(today - 1);
  return updatedAt >= yesterday ? "yesterday" : "earlier";
}

export function rowTime(updatedAt, now = Date.now()) {
  const age = now - updatedAt;
  if (age < 60_000) return threadText.now;
  if (age < 3_600_000) return fill(threadText.minutes, { n: Math.max(1, Math.floor(age / 60_000)) });
  const group = dateGroup(updatedAt, now);
  if (group === "today") return fill(threadText.hours, { n: Math.floor(age / 3_600_000) });
  if (group === "yesterday") return threadText.yesterday;
  const days = Math.round((midnight(now) - midnight(updatedAt)) / 86_400_000);
  if (days < 7) return fill(threadText.days, { n: days });
  const d = new Date(updatedAt);
  const day = `${d.getDate()} ${MONTHS[d.getMonth()]}`;
  return d.getFullYear() === new Date(now).getFullYear() ? day : `${day} ${d.getFullYear()}`;
}

// Groups in order: pinned, one per folder (without a folder filter), then
// the date groups; empty ones are left out.
export function groupThreads(list, { folderFilter = null, now = Date.now(), compare = (a, b) => a.localeCompare(b) } = {}) {
  const pinned = [];
  const folders = new Map();
  const dates = { today: [], yesterday: [], earlier: [] };
  for (const th of list) {
    if (th.pinned) pinned.push(th);
    else if (!folderFilter && th.folder) {
      if (!folders.has(th.folder)) folders.set(th.folder, []);
      folders.get(th.folder).push(th);
    } else dates[dateGroup(th.updatedAt ?? 0, now)].push(th);
  }
  const groups = [];
  if (pinned.length) groups.push({ id: "pinned", label: threadText.pinned, threads: pinned });
  for (const name of [...folders.keys()].sort(compare)) groups.push({ id: `folder:${name}`, folder: name, label: name, threads: folders.get(name) });
  for (const key of ["today", "yesterday", "earlier"]) if (dates[key].length) groups.push({ id: key, label: threadText[key], threads: dates[key] });
  return groups;
}

// A typed tag: {tag}, {skip: true} for empty text, or {invalid: message}.
export function readTag(text) {
  const tag = String(text ?? "").trim();
  if (CONTROL.test(tag)) return { invalid: threadText.tagControl };
  if (tag === "") return { skip: true };
  if (codePoints(tag) > TAG_MAX) return { invalid: threadText.tagTooLong };
  return { tag };
}

// A new folder name: {name} or {invalid: message}.
export function readFolder(text) {
  const name = String(text ?? "").replace(/^[\s\u00a0\u2000-\u200b\u2028\u2029\u3000\ufeff]+|[\s\u00a0\u2000-\u200b\u2028\u2029\u3000\ufeff]+$/g, "");
  if (name === "") return { invalid: threadText.folderEmpty };
  if (codePoints(name) > FOLDER_MAX) return { invalid: threadText.folderTooLong };
  if (CONTROL.test(name)) return { invalid: threadText.folderBad };
  return { name };
}

export function threadErrorText(error) {
  if (typeof error === "string") return error === "" ? threadText.somethingWrong : error;
  return conversationsErrorText(error);
}

export function createThreadStore(client) {
  const s = {
    threads: signal([]),
    threadQuery: signal(""),
    threadsError: signal(null),
    threadNotice: signal(null),
    // What the notice offers: {open: folder} after an export, {undo: id}
    // after an archive; null with no notice.
    noticeAction: signal(null),
    threadsLoaded: signal(false),
    archivedView: signal(false),
    // Whether any chat is archived, read when the main list comes back empty.
    someArchived: signal(false),
    threadListKind: signal("main"),
    tagFilter: signal(null),
    knownTags: signal([]),
    tagStatus: signal(null),
    folderFilter: signal(null),
    // A further page of the main list may exist.
    threadsMore: signal(false),
  };
  const cache = new Map();
  let seq = 0;
  let timer = null;
  let pageArgs = null; // the arguments of the paged list shown, without its page
  let morePending = null;
  let tagsRead = false;
  // The folders of every thread, from the same read as the known tags.
  const allFolders = signal([]);

  s.knownFolders = computed(() =>
    [...new Set([...allFolders.value, ...s.threads.value.filter((t) => !t.private && t.folder).map((t) => t.folder)])]
      .sort((a, b) => a.localeCompare(b)));
  s.visibleThreads = computed(() => {
    const kind = s.threadListKind.value;
    const archived = s.archivedView.value;
    let list = s.threads.value.filter((t) => !t.private && (kind === "search" || (t.archived === true) === archived));
    list = sortThreads(list);
    const folder = s.folderFilter.value;
    return folder ? list.filter((t) => t.folder === folder) : list;
  });

  const tagsOf = (list) => {
    const seen = new Map();
    for (const t of list) if (!t.archived) for (const tag of t.tags ?? []) if (!seen.has(tag.toLowerCase())) seen.set(tag.toLowerCase(), tag);
    return [...seen.values()].sort(byText);
  };
  // How many rows of the paged list are already held: the offset of the
  // next page, counted afresh so a thread archived or deleted meanwhile
  // does not make the next page skip one.
  const pagedHeld = () => {
    const key = pageArgs?.tag?.toLowerCase();
    return s.threads.peek().filter((t) => !t.private && !t.archived && (!key || (t.tags ?? []).some((x) => x.toLowerCase() === key))).length;
  };
  const recheckFolder = () => {
    const folder = s.folderFilter.peek();
    if (!folder || s.threads.peek().some((t) => !t.private && t.folder === folder)) return;
    // Its threads may be on a page not read yet.
    if (!(s.threadsMore.peek() && allFolders.peek().includes(folder))) s.folderFilter.value = null;
  };

  // An empty list says whether the chats are all archived rather than none.
  async function probeArchived(args, answered, mine) {
    if (answered.length > 0 || args.tag) {
      s.someArchived.value = false;
      return;
    }
    try {
      const archived = await client.call("chat_threads_list", { archived: true });
      if (mine === seq) s.someArchived.value = Array.isArray(archived) && archived.some((t) => !t.private);
    } catch {
      if (mine === seq) s.someArchived.value = false;
    }
  }

  async function refreshThreads() {
    const mine = ++seq;
    const query = s.threadQuery.peek().trim();
    const tag = s.tagFilter.peek();
    let args;
    let kind;
    if (query) {
      args = tag ? { query, tag } : { query };
      kind = "search";
    } else if (s.archivedView.peek()) {
      args = { archived: true };
      kind = "archived";
    } else {
      args = tag ? { tag } : {};
      kind = "main";
    }
    // A reload of the list shown keeps as many rows as were read.
    const same = kind === "main" && pageArgs && pageArgs.tag === args.tag && s.threadListKind.peek() === "main";
    const limit = kind === "main" ? Math.max(THREAD_PAGE, same ? pagedHeld() : 0) : null;
    try {
      const list = await client.call("chat_threads_list", limit ? { ...args, limit } : args);
      if (mine !== seq) return;
      const answered = Array.isArray(list) ? list : [];
      batch(() => {
        pageArgs = kind === "main" ? args : null;
        s.threadsMore.value = kind === "main" && answered.length >= limit;
        const answeredIds = new Set(answered.map((t) => t.id));
        s.threads.value = [...s.threads.peek().filter((t) => t.private && !answeredIds.has(t.id)), ...answered];
        for (const t of answered) cache.set(t.id, t);
        s.threadListKind.value = kind;
        recheckFolder();
        s.threadsError.value = null;
        s.threadsLoaded.value = true;
      });
      if (kind === "main") await probeArchived(args, answered, mine);
      // The known tags need every thread; they are read once the first
      // page is shown, so that page does not wait behind them.
      if (!tagsRead && kind === "main") await syncKnownTags();
    } catch (error) {
      if (mine !== seq) return;
      batch(() => {
        s.threadsError.value = conversationsErrorText(error, { threadList: true });
        s.threadsLoaded.value = true;
      });
    }
  }

  // The next page of the main list; one at a time, dropped when the list
  // was reloaded meanwhile.
  function loadMoreThreads() {
    if (!s.threadsMore.peek() || !pageArgs) return Promise.resolve(false);
    if (morePending) return morePending;
    const mine = seq;
    const args = { ...pageArgs, limit: THREAD_PAGE, offset: pagedHeld() };
    morePending = (async () => {
      try {
        const list = await client.call("chat_threads_list", args);
        if (mine !== seq) return false;
        const answered = Array.isArray(list) ? list : [];
        batch(() => {
          const held = new Set(s.threads.peek().map((t) => t.id));
          const fresh = answered.filter((t) => !held.has(t.id));
          for (const t of fresh) cache.set(t.id, t);
          s.threads.value = [...s.threads.peek(), ...fresh];
          s.threadsMore.value = answered.length >= THREAD_PAGE;
        });
        return true;
      } catch (error) {
        if (mine === seq) s.threadsError.value = conversationsErrorText(error, { threadList: true });
        return false;
      } finally {
        morePending = null;
      }
    })();
    return morePending;
  }

  function scheduleSearch() {
    if (timer !== null) client.clearTimer(timer);
    timer = client.setTimer(() => {
      timer = null;
      refreshThreads();
    }, SEARCH_DEBOUNCE_MS);
  }

  function patchThread(thread) {
    if (!thread || typeof thread.id !== "string") return;
    cache.set(thread.id, thread);
    batch(() => {
      const list = s.threads.peek();
      s.threads.value = list.some((t) => t.id === thread.id) ? list.map((t) => (t.id === thread.id ? thread : t)) : [thread, ...list];
      recheckFolder();
    });
  }

  function addThread(thread) {
    if (!thread || typeof thread.id !== "string") return;
    cache.set(thread.id, thread);
    s.threads.value = [thread, ...s.threads.peek().filter((t) => t.id !== thread.id)];
  }

  function dropThread(id) {
    cache.delete(id);
    batch(() => {
      s.threads.value = s.threads.peek().filter((t) => t.id !== id);
      recheckFolder();
    });
  }

  async function action(fn) {
    s.threadsError.value = null;
    try {
      return await fn();
    } catch (error) {
      s.threadsError.value = threadErrorText(error);
      return null;
    }
  }

  const update = (args) => action(async () => {
    const thread = await client.call("chat_thread_update", args);
    patchThread(thread);
    return true;
  });

  async function renameThread(id, title) {
    const t = String(title ?? "").trim();
    if (!t) return false;
    return (await update({ id, title: t })) === true;
  }
  const setPinned = async (id, pinned) => (await update({ id, pinned })) === true;
  // A list emptied by an archive or a delete reads again whether every chat
  // is archived: the rows change here, without a reload that would ask.
  const listEmptied = () => {
    if (!s.threads.peek().some((t) => !t.private && !t.archived)) return probeArchived({}, [], seq);
  };
  async function setArchived(id, archived) {
    const done = (await update({ id, archived })) === true;
    if (done) await listEmptied();
    return done;
  }
  const setFolder = async (id, folder) =>
    (await action(async () => {
      patchThread(await client.call("chat_set_folder", { threadId: id, folder: folder ?? null }));
      return true;
    })) === true;

  async function deleteThread(id) {
    const done = await action(async () => {
      await client.call("chat_thread_delete", { id });
      dropThread(id);
      return true;
    });
    if (done) {
      syncKnownTags();
      await listEmptied();
    }
    return done === true;
  }

  // The person picks the folder; the notice names the file, offers its
  // folder and goes after a while, so no stale path stays in the list.
  let noticeTimer = null;
  function showNotice(text, offer) {
    if (noticeTimer !== null) client.clearTimer(noticeTimer);
    batch(() => {
      s.threadNotice.value = text;
      s.noticeAction.value = offer;
    });
    noticeTimer = client.setTimer(() => {
      noticeTimer = null;
      batch(() => {
        s.threadNotice.value = null;
        s.noticeAction.value = null;
      });
    }, NOTICE_MS);
  }

  async function exportThread(id, format) {
    s.threadsError.value = null;
    let folder;
    try {
      folder = await client.pickFolder(threadText.saveToFolder);
    } catch {
      s.threadsError.value = threadText.pickerFailed;
      return null;
    }
    if (!folder) return null;
    return action(async () => {
      const path = await client.call("chat_thread_export", { id, format, destination: folder });
      showNotice(fill(threadText.savedTo, { path: ltrIsolate(path) }), { open: String(path).replace(/\/[^/]*$/, "") || "/" });
      return path;
    });
  }

  async function openSavedFolder() {
    const folder = s.noticeAction.peek()?.open;
    if (!folder) return;
    try {
      await client.openFolder(folder);
    } catch (error) {
      s.threadsError.value = threadErrorText(error);
    }
  }

  // Archiving says so, with the way back, while the notice shows.
  async function archiveWithUndo(thread) {
    if (!(await setArchived(thread.id, true))) return false;
    showNotice(fill(threadText.archivedNotice, { title: threadTitle(thread) }), { undo: thread.id });
    return true;
  }

  async function undoArchive() {
    const id = s.noticeAction.peek()?.undo;
    if (!id) return false;
    if (noticeTimer !== null) client.clearTimer(noticeTimer);
    noticeTimer = null;
    batch(() => {
      s.threadNotice.value = null;
      s.noticeAction.value = null;
    });
    return setArchived(id, false);
  }

  async function syncKnownTags() {
    try {
      const list = await client.call("chat_threads_list", {});
      const every = Array.isArray(list) ? list : [];
      const tags = tagsOf(every);
      tagsRead = true;
      batch(() => {
        s.knownTags.value = tags;
        allFolders.value = [...new Set(every.filter((t) => !t.private && t.folder).map((t) => t.folder))];
        recheckFolder();
      });
      const filter = s.tagFilter.peek();
      if (filter && !tags.includes(filter)) {
        batch(() => {
          s.tagFilter.value = null;
          s.tagStatus.value = fill(threadText.tagGone, { tag: filter });
        });
        refreshThreads();
      }
    } catch {
      // the known tags stay as they were
    }
  }

  async function saveTags(thread, tags) {
    const sorted = [...tags].sort(byText);
    const before = thread.tags ?? [];
    s.threads.value = s.threads.peek().map((t) => (t.id === thread.id ? { ...t, tags: sorted } : t));
    try {
      const answered = await client.call("chat_thread_update", { id: thread.id, tags: sorted });
      const kept = s.threads.peek().find((t) => t.id === thread.id);
      patchThread({ ...answered, updatedAt: kept?.updatedAt ?? thread.updatedAt });
      return true;
    } catch (error) {
      s.threadsError.value = threadErrorText(error);
      if (error && error.kind === "unknown_thread") {
        dropThread(thread.id);
        syncKnownTags();
        return "gone";
      }
      s.threads.value = s.threads.peek().map((t) => (t.id === thread.id ? { ...t, tags: before } : t));
      return "failed";
    }
  }

  async function addThreadTag(id, text) {
    const thread = s.threads.peek().find((t) => t.id === id) ?? cache.get(id);
    if (!thread) return { outcome: "gone" };
    const read = readTag(text);
    if (read.invalid) return { outcome: "invalid", message: read.invalid };
    if (read.skip) return { outcome: "skipped", tag: "" };
    const own = thread.tags ?? [];
    const same = (x) => x.toLowerCase() === read.tag.toLowerCase();
    const existing = own.find(same);
    if (existing) {
      s.tagStatus.value = fill(threadText.alreadyTagged, { tag: existing });
      return { outcome: "skipped", tag: existing };
    }
    if (own.length >= TAGS_PER_THREAD) return { outcome: "invalid", message: threadText.tooManyTags };
    const tag = s.knownTags.peek().find(same) ?? read.tag;
    s.threadsError.value = null;
    const saved = await saveTags(thread, [...own, tag]);
    if (saved !== true) return { outcome: saved };
    batch(() => {
      s.tagStatus.value = fill(threadText.tagAdded, { tag });
      if (!s.knownTags.peek().some(same)) s.knownTags.value = [...s.knownTags.peek(), tag].sort(byText);
    });
    return { outcome: "added", tag };
  }

  async function removeThreadTag(id, tag) {
    const thread = s.threads.peek().find((t) => t.id === id);
    if (!thread) return { outcome: "gone" };
    s.threadsError.value = null;
    const saved = await saveTags(thread, (thread.tags ?? []).filter((t) => t !== tag));
    if (saved !== true) return { outcome: saved };
    s.tagStatus.value = fill(threadText.tagRemoved, { tag });
    syncKnownTags();
    return { outcome: "removed", tag };
  }

  function tagSuggestions(id, typed) {
    const own = new Set((s.threads.peek().find((t) => t.id === id)?.tags ?? []).map((t) => t.toLowerCase()));
    const start = String(typed ?? "").trim().toLowerCase();
    return s.knownTags.peek().filter((t) => t.toLowerCase().startsWith(start) && !own.has(t.toLowerCase())).slice(0, 5);
  }

  function chooseTag(tag) {
    batch(() => {
      s.tagFilter.value = tag;
      s.tagStatus.value = tag ? fill(threadText.showingTag, { tag }) : threadText.showingAll;
    });
    if (timer !== null) {
      client.clearTimer(timer);
      timer = null;
    }
    return refreshThreads();
  }

  function toggleArchivedView() {
    batch(() => {
      s.archivedView.value = !s.archivedView.peek();
      s.threadsLoaded.value = false;
    });
    return refreshThreads();
  }

  function clearThreadModelRef(modelId) {
    s.threads.value = s.threads.peek().map((t) =>
      t.modelRef && t.modelRef.provider === "local" && t.modelRef.model === modelId ? { ...t, modelRef: null } : t);
  }

  return Object.assign(s, {
    refreshThreads, loadMoreThreads, scheduleSearch, searchPending: () => timer !== null, patchThread, addThread, dropThread,
    knownThread: (id) => s.threads.peek().find((t) => t.id === id) ?? cache.get(id) ?? null,
    renameThread, setPinned, setArchived, setFolder, deleteThread, exportThread, openSavedFolder, archiveWithUndo, undoArchive, addThreadTag, removeThreadTag,
    tagSuggestions, syncKnownTags, chooseTag, chooseFolder: (f) => { s.folderFilter.value = f; }, toggleArchivedView,
    clearThreadModelRef, setThreads: (list) => { s.threads.value = list; },
  });
}
