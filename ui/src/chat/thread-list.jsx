// The conversation list: search, grouped rows with their menu, inline
// rename and delete confirmation, and the archive toggle. It stands in the
// rail and in the conversations sheet. Further pages are asked for as the
// end comes near; above 50 rows only the rows near the view are drawn.
import { OwnText } from "../components/own-text.jsx";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { threadText as t } from "../strings/tables/threads.js";
import { navText } from "../strings/tables/nav.js";
import { fill } from "../strings/language.js";
import { KEYS, read, remove } from "../state/storage.js";
import { drawerOpen, conversationsOpen } from "../state/layout.js";
import { route } from "../shell/router.js";
import { threadStore, chatStore, openNewChat } from "./chat-app.js";
import { groupThreads, threadTitle, threadPreview, rowTime } from "./thread-store.js";
import { placePopover } from "../components/popover.js";
import { focusWhenFree } from "../components/focus.js";
import { useVirtualizer } from "../components/virtualizer.js";
import { FilterRows, FolderBox, TagEditor, rowTags } from "./thread-tags.jsx";
import { useSaveOnBlur } from "./key-settle.js";

export const THREADS_VIRTUAL_ABOVE = 50;
const ROW_SIZE = 56;
const HEAD_SIZE = 32;
const OVERSCAN = 8;
// How far below the view the next page is asked for.
const MORE_MARGIN = "600px";

// The element that scrolls the list: the list itself when its height is
// bounded, else the nearest ancestor that scrolls (the rail).
function scrollerOf(el) {
  for (let at = el; at; at = at.parentElement) {
    const y = getComputedStyle(at).overflowY;
    if ((y === "auto" || y === "scroll") && at.scrollHeight > at.clientHeight + 1) return at;
  }
  return document.scrollingElement;
}

// The menu stands in the top layer beside its row, below it or above it,
// so the row keeps its width and a row near the window's edge keeps its menu
// in view.
function RowMenu({ thread, row, onClose, onRename, onDelete, onTags, onFolder }) {
  const store = threadStore();
  const menu = useRef(null);
  useEffect(() => {
    const unplace = placePopover(menu.current, () => row.current, { align: "end" });
    menu.current?.querySelector("button")?.focus();
    const away = (e) => { if (!menu.current?.contains(e.target)) onClose(false); };
    document.addEventListener("pointerdown", away, true);
    return () => {
      document.removeEventListener("pointerdown", away, true);
      unplace();
    };
  }, []);
  const run = (fn) => () => { onClose(false); fn(); };
  const keys = (e) => {
    const items = [...menu.current.querySelectorAll("button")];
    const at = items.indexOf(document.activeElement);
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); onClose(true); }
    else if (e.key === "ArrowDown") { e.preventDefault(); items[(at + 1) % items.length]?.focus(); }
    else if (e.key === "ArrowUp") { e.preventDefault(); items[(at - 1 + items.length) % items.length]?.focus(); }
  };
  return (
    <div class="thread-menu" role="menu" popover="manual" aria-label={fill(t.actionsFor, { title: threadTitle(thread) })} ref={menu} onKeyDown={keys} data-testid="thread-menu">
      <button type="button" role="menuitem" class="btn btn-quiet btn-small" data-testid="thread-rename" onClick={run(onRename)}>{t.rename}</button>
      <button type="button" role="menuitem" class="btn btn-quiet btn-small" data-testid="thread-pin"
        onClick={run(() => store.setPinned(thread.id, !thread.pinned))}>{thread.pinned ? t.unpin : t.pin}</button>
      <button type="button" role="menuitem" class="btn btn-quiet btn-small" data-testid="thread-tags" onClick={run(onTags)}>{t.tags}</button>
      <button type="button" role="menuitem" class="btn btn-quiet btn-small" data-testid="thread-folder" onClick={run(onFolder)}>{t.moveToFolder}</button>
      <button type="button" role="menuitem" class="btn btn-quiet btn-small" data-testid="thread-archive"
        onClick={run(() => (thread.archived ? store.setArchived(thread.id, false) : store.archiveWithUndo(thread)))}>{thread.archived ? t.unarchive : t.archive}</button>
      <button type="button" role="menuitem" class="btn btn-quiet btn-small" data-testid="thread-export-markdown" onClick={run(() => store.exportThread(thread.id, "markdown"))}>{t.exportMarkdown}</button>
      <button type="button" role="menuitem" class="btn btn-quiet btn-small" onClick={run(() => store.exportThread(thread.id, "json"))}>{t.exportJson}</button>
      <button type="button" role="menuitem" class="btn btn-danger btn-small" data-testid="thread-delete" onClick={run(onDelete)}>{t.delete}</button>
    </div>
  );
}

function Row({ thread, current, search, focusAfterDelete }) {
  const store = threadStore();
  const [mode, setMode] = useState(null); // "menu", "rename", "delete", "tags", "folder"
  const actions = useRef(null);
  const rowEl = useRef(null);
  const input = useRef(null);
  const title = threadTitle(thread);
  const preview = threadPreview(thread);
  const tags = thread.tags ?? [];
  const chips = rowTags(tags);
  useEffect(() => {
    // Not every engine's select() focuses the field as well.
    if (mode === "rename") { input.current?.focus(); input.current?.select(); }
    if (mode === "delete") document.getElementById(`keep-${thread.id}`)?.focus();
  }, [mode]);
  // The row's button is drawn again by the next frame; a menu or an editor
  // opened before a late frame keeps the focus it took.
  const back = () => focusWhenFree(() => actions.current);
  const saveRename = async (value) => {
    setMode(null);
    if (value.trim() && value.trim() !== thread.title) await store.renameThread(thread.id, value);
    back();
  };
  // As drawn once the keys are in: a name saved by Enter meanwhile is not saved again.
  const renameOnBlur = useSaveOnBlur((value) => { if (mode === "rename") saveRename(value); });
  const confirmDelete = async () => {
    const ok = await store.deleteThread(thread.id);
    setMode(null);
    if (!ok) return back();
    const chat = chatStore();
    const shown = route.peek().view === "chat" && route.peek().param === thread.id;
    if (chat.openThreadId.peek() === thread.id || shown) openNewChat();
    else if (read(KEYS.lastThread) === thread.id) remove(KEYS.lastThread);
    focusAfterDelete();
  };
  if (mode === "rename") {
    return (
      <div class="thread-row">
        <input ref={input} class="control" aria-label={t.conversationName} defaultValue={thread.title ?? ""} data-testid="thread-rename-input"
          onKeyDown={(e) => {
            if (e.key === "Enter") { e.preventDefault(); saveRename(e.currentTarget.value); }
            else if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); setMode(null); back(); }
          }}
          onBlur={renameOnBlur} />
      </div>
    );
  }
  return (
    <div ref={rowEl} class={`thread-row ${current ? "is-current" : ""}`} data-testid="thread-row" data-id={thread.id}
      onContextMenu={(e) => { e.preventDefault(); setMode("menu"); }}>
      <a class="thread-link" href={`#/chat/${encodeURIComponent(thread.id)}`} aria-current={current ? "page" : undefined}
        aria-label={tags.length ? fill(t.withTags, { title, tags: tags.join(", ") }) : title}
        onClick={() => { drawerOpen.value = false; conversationsOpen.value = false; }}>
        {/* Two lines at most, the time beside the title and the tags beside
            the preview: a short window still shows several rows. */}
        <span class="thread-line">
          <span class="thread-title" data-testid="thread-title">
            {thread.pinned ? <span class="pin-mark" data-testid="thread-pinned" title={t.pinnedMark}>📌 </span> : null}
            {search && thread.archived ? <span class="muted">{t.archivedMark} · </span> : null}
            <OwnText text={title} cut />
          </span>
          <span class="thread-time">{rowTime(thread.updatedAt ?? 0)}</span>
        </span>
        {preview || tags.length ? (
          <span class="thread-line">
            {/* Its own direction: a question in English keeps its mark at its end on a
                right-to-left page, and a long one is cut at its end, not its start. */}
            {preview ? <span class="thread-preview" data-testid="thread-preview" dir="auto">{preview}</span> : null}
            {tags.length ? (
              <span class="thread-tags" data-testid="thread-tags-shown" aria-hidden="true">
                {chips.shown.map((tag) => <span key={tag} class="tag-chip small">{tag}</span>)}
                {chips.more ? <span class="tag-chip small">+{chips.more}</span> : null}
              </span>
            ) : null}
          </span>
        ) : null}
      </a>
      <button type="button" ref={actions} class="icon-btn" data-testid="thread-actions" aria-label={fill(t.actionsFor, { title })}
        aria-haspopup="menu" aria-expanded={mode === "menu" ? "true" : "false"} onClick={() => setMode(mode === "menu" ? null : "menu")}>⋯</button>
      {mode === "menu" ? (
        <RowMenu thread={thread} row={rowEl} onClose={(refocus) => { setMode((m) => (m === "menu" ? null : m)); if (refocus) back(); }}
          onRename={() => setMode("rename")} onDelete={() => setMode("delete")} onTags={() => setMode("tags")} onFolder={() => setMode("folder")} />
      ) : null}
      {mode === "tags" ? <TagEditor thread={thread} onClose={() => { setMode(null); back(); }} /> : null}
      {mode === "folder" ? <FolderBox thread={thread} onClose={() => { setMode(null); back(); }} /> : null}
      {mode === "delete" ? (
        <div class="thread-confirm" role="alertdialog" aria-label={fill(t.deleteConfirm, { title })} data-testid="thread-confirm">
          <p>{fill(t.deleteConfirm, { title })}</p>
          <button type="button" class="btn btn-danger btn-small" data-testid="thread-delete-confirm" onClick={confirmDelete}>{t.delete}</button>
          <button type="button" id={`keep-${thread.id}`} class="btn btn-secondary btn-small" onClick={() => { setMode(null); back(); }}>{t.keep}</button>
        </div>
      ) : null}
    </div>
  );
}

function GroupHead({ group }) {
  const store = threadStore();
  return group.folder ? (
    <button type="button" class="thread-group-head btn-quiet" aria-label={fill(t.conversationsIn, { name: group.label })}
      onClick={() => store.chooseFolder(group.folder)}><OwnText text={group.label} cut /></button>
  ) : <h3 class="thread-group-head" data-testid="thread-group">{group.label}</h3>;
}

export function ThreadList({ searchId = "thread-search" }) {
  const store = threadStore();
  const list = useRef(null);
  const rowsEl = useRef(null);
  const moreEl = useRef(null);
  const scroller = useRef(null);
  useEffect(() => {
    if (!store.threadsLoaded.peek()) store.refreshThreads();
  }, []);
  const threads = store.visibleThreads.value;
  const kind = store.threadListKind.value;
  const openId = chatStore().openThreadId.value;
  const tag = store.tagFilter.value;
  const groups = groupThreads(threads, { folderFilter: store.folderFilter.value });
  const more = store.threadsMore.value;
  // A new observer each time the rows change answers at once, so a page
  // that leaves the end in view asks for the next.
  useEffect(() => {
    if (!more || !moreEl.current) return undefined;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) store.loadMoreThreads();
    }, { rootMargin: `0px 0px ${MORE_MARGIN} 0px` });
    seen.observe(moreEl.current);
    return () => seen.disconnect();
  }, [more, threads]);
  const items = useMemo(() => {
    const out = [];
    for (const g of groups) {
      out.push({ key: `head:${g.id}`, group: g });
      for (const th of g.threads) out.push({ key: th.id, group: g, thread: th });
    }
    return out;
  }, [threads, store.folderFilter.value]);
  const virtualOn = threads.length > THREADS_VIRTUAL_ABOVE;
  // Found after each render: the drawn spacer is what makes a scroller
  // overflow when the list opens with many rows at once.
  useLayoutEffect(() => { scroller.current = virtualOn ? scrollerOf(list.current) : null; });
  const options = useMemo(() => ({
    getScrollElement: () => scroller.current,
    estimateSize: (i) => (items[i]?.thread ? ROW_SIZE : HEAD_SIZE),
    getItemKey: (i) => items[i]?.key ?? i,
    overscan: OVERSCAN,
  }), [items]);
  // Where the rows begin inside the scrolling element.
  const margin = virtualOn && scroller.current && rowsEl.current
    ? rowsEl.current.getBoundingClientRect().top - scroller.current.getBoundingClientRect().top + scroller.current.scrollTop : 0;
  const virtual = useVirtualizer(virtualOn, items.length, { ...options, scrollMargin: margin });
  const focusAfterDelete = () => focusWhenFree(() => {
    const rows = list.current?.querySelectorAll("[data-testid=thread-actions]");
    return rows && rows.length ? rows[rows.length - 1] : document.getElementById(searchId);
  });
  let emptyLine = null;
  if (!threads.length && !store.threadsError.value) {
    if (!store.threadsLoaded.value) emptyLine = t.loading;
    else if (kind === "search") emptyLine = tag ? fill(t.noMatchTag, { tag }) : t.noMatch;
    else if (store.archivedView.value) emptyLine = t.noArchived;
    else if (store.someArchived.value) emptyLine = t.allArchived;
    else emptyLine = t.none;
  }
  return (
    <div class="thread-list" ref={list} data-testid="thread-list" data-view={store.archivedView.value ? "archived" : "main"}>
      {store.archivedView.value ? (
        <div class="thread-list-archive-head">
          <h2 class="thread-list-heading" data-testid="archive-heading">{t.archivedHeading}</h2>
          <button type="button" class="btn btn-quiet btn-small" data-testid="archive-back" onClick={() => store.toggleArchivedView()}>{t.backToConversations}</button>
        </div>
      ) : null}
      <input id={searchId} class="control" type="search" aria-label={navText.searchConversations} placeholder={navText.searchConversations} value={store.threadQuery.value}
        data-testid="thread-search"
        onInput={(e) => { store.threadQuery.value = e.currentTarget.value; store.scheduleSearch(); }} />
      {store.threadsError.value ? <p role="alert" class="muted" data-testid="thread-error">{store.threadsError.value}</p> : null}
      {store.threadNotice.value ? (
        <p role="status" class="muted thread-notice" data-testid="thread-notice">
          <span data-testid="thread-notice-text">{store.threadNotice.value}</span>
          {store.noticeAction.value?.open ? (
            <button type="button" class="btn btn-quiet btn-small" data-testid="thread-notice-open" onClick={() => store.openSavedFolder()}>{t.openFolder}</button>
          ) : null}
          {store.noticeAction.value?.undo ? (
            <button type="button" class="btn btn-quiet btn-small" data-testid="thread-notice-undo" onClick={() => store.undoArchive()}>{t.undo}</button>
          ) : null}
        </p>
      ) : null}
      <FilterRows />
      {store.tagStatus.value && store.tagStatus.value !== store.threadsError.value ? <p class="sr-only" aria-live="polite">{store.tagStatus.value}</p> : null}
      {emptyLine ? <p class="muted" data-testid="thread-list-empty">{emptyLine}</p> : null}
      <div ref={rowsEl} data-virtual={virtual ? "true" : "false"} data-count={threads.length}>
        {virtual ? (
          <div style={{ height: `${virtual.getTotalSize()}px`, position: "relative" }}>
            {virtual.getVirtualItems().map((v) => {
              const item = items[v.index];
              return (
                <div key={v.key} data-index={v.index} ref={virtual.measureElement} data-group={item.group.id}
                  style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start - margin}px)` }}>
                  {item.thread ? <Row thread={item.thread} current={item.thread.id === openId} search={kind === "search"} focusAfterDelete={focusAfterDelete} />
                    : <GroupHead group={item.group} />}
                </div>
              );
            })}
          </div>
        ) : groups.map((g) => (
          <section key={g.id} aria-label={g.label} data-group={g.id}>
            <GroupHead group={g} />
            {g.threads.map((th) => <Row key={th.id} thread={th} current={th.id === openId} search={kind === "search"} focusAfterDelete={focusAfterDelete} />)}
          </section>
        ))}
      </div>
      {more ? <div ref={moreEl} class="muted" data-testid="thread-list-more" aria-hidden="true" /> : null}
      <button type="button" class="btn btn-quiet btn-small" data-testid="archive-toggle" onClick={() => store.toggleArchivedView()}>
        {store.archivedView.value ? t.backToConversations : t.archivedToggle}
      </button>
    </div>
  );
}
