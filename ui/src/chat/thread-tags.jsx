// The conversation list's folder box, tag editor and filter rows.
import { OwnText } from "../components/own-text.jsx";
import { useEffect, useRef, useState } from "preact/hooks";
import { threadText as t } from "../strings/tables/threads.js";
import { fill } from "../strings/language.js";
import { threadStore } from "./chat-app.js";
import { readFolder } from "./thread-store.js";
import { keepTypingFocus, useAfterKeys } from "./key-settle.js";

const CONTROL_ALL = /[\u0000-\u001f\u007f-\u009f]/g;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
export const ROW_TAGS = 2;

// The chips a row shows: two tags, then "+" and how many more.
export function rowTags(tags) {
  const list = tags ?? [];
  return { shown: list.slice(0, ROW_TAGS), more: Math.max(0, list.length - ROW_TAGS) };
}

// Arrows, Home and End along a row of chips, mirrored right to left.
export function chipStep(key, at, count, rtl) {
  const forward = rtl ? "ArrowLeft" : "ArrowRight";
  const back = rtl ? "ArrowRight" : "ArrowLeft";
  if (key === forward) return Math.min(count - 1, at + 1);
  if (key === back) return Math.max(0, at - 1);
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}

export function FolderBox({ thread, onClose }) {
  const store = threadStore();
  const [naming, setNaming] = useState(false);
  const [problem, setProblem] = useState("");
  const field = useRef(null);
  const box = useRef(null);
  useEffect(() => {
    box.current?.scrollIntoView?.({ block: "nearest" });
    box.current?.querySelector("button")?.focus();
  }, []);
  useEffect(() => { if (naming) field.current?.focus(); }, [naming]);
  const move = async (folder) => {
    if (await store.setFolder(thread.id, folder)) onClose();
  };
  const saveNew = () => {
    const read = readFolder(field.current?.value ?? "");
    if (read.invalid) return setProblem(read.invalid);
    setProblem("");
    move(read.name);
  };
  const saveNewByPress = useAfterKeys(saveNew);
  return (
    <div class="thread-editor" role="group" aria-label={t.moveToFolder} data-testid="folder-box" ref={box}
      onKeyDown={(e) => { if (e.key === "Escape" && !naming) { e.preventDefault(); e.stopPropagation(); onClose(); } }}>
      {/* Outside every folder the pressed "No folder" below says so; the line would say it twice. */}
      {thread.folder ? <p class="muted small" data-testid="folder-current"><OwnText text={thread.folder} cut /></p> : null}
      <div class="thread-chips">
        {store.knownFolders.value.map((name) => (
          <button type="button" key={name} class="btn btn-quiet btn-small" data-testid="folder-choice" aria-pressed={thread.folder === name ? "true" : "false"}
            onClick={() => move(name)}>{name}</button>
        ))}
        <button type="button" class="btn btn-quiet btn-small" data-testid="folder-none" aria-pressed={thread.folder ? "false" : "true"} onClick={() => move(null)}>{t.noFolder}</button>
      </div>
      {naming ? (
        <input ref={field} class="control" aria-label={t.folderName} placeholder={t.folderName} data-testid="folder-name"
          onKeyDown={(e) => {
            if (e.key === "Enter") { e.preventDefault(); saveNew(); }
            else if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); setNaming(false); setProblem(""); }
          }} />
      ) : null}
      <button type="button" class="btn btn-secondary btn-small" data-testid="folder-new" onClick={(e) => (naming ? saveNewByPress(e) : setNaming(true))} onMouseDown={keepTypingFocus}>{t.newFolder}</button>
      {problem ? <p role="alert" class="error-line" data-testid="folder-problem">{problem}</p> : null}
    </div>
  );
}

export function TagEditor({ thread, onClose }) {
  const store = threadStore();
  const [typed, setTyped] = useState("");
  const [lit, setLit] = useState(-1);
  const [problem, setProblem] = useState("");
  const [listOpen, setListOpen] = useState(true);
  const input = useRef(null);
  const chips = useRef(null);
  const editor = useRef(null);
  useEffect(() => {
    editor.current?.scrollIntoView?.({ block: "nearest" });
    input.current?.focus();
  }, []);
  // Escape closes the editor wherever its focus is: on a chip's ×, on Done,
  // or nowhere after a click on its blank part. The field's own Escape
  // (closing the suggestions first) is handled there and stops here.
  useEffect(() => {
    const onKey = (e) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      const at = document.activeElement;
      if (at && at !== document.body && !editor.current?.contains(at)) return;
      e.preventDefault();
      onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  const own = store.threads.value.find((x) => x.id === thread.id) ?? thread;
  const suggestions = listOpen && typed.trim() ? store.tagSuggestions(thread.id, typed) : [];
  const settle = (result) => {
    if (result.outcome === "added" || result.outcome === "skipped") {
      setTyped("");
      setLit(-1);
      setProblem("");
      input.current?.focus();
    } else if (result.outcome === "gone") onClose();
    else if (result.outcome === "invalid") setProblem(result.message);
  };
  const add = async (text) => settle(await store.addThreadTag(thread.id, text));
  const keys = (e) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      if (!suggestions.length) return;
      e.preventDefault();
      const n = suggestions.length;
      setLit(e.key === "ArrowDown" ? (lit + 1) % n : lit < 0 ? n - 1 : (lit - 1 + n) % n);
    } else if (e.key === "Enter") {
      e.preventDefault();
      add(lit >= 0 && suggestions[lit] ? suggestions[lit] : typed);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (suggestions.length) setListOpen(false);
      else onClose();
    } else if (e.key === "Backspace" && typed === "") {
      const last = [...(chips.current?.querySelectorAll("button") ?? [])].pop();
      if (last) { e.preventDefault(); last.focus(); }
    }
  };
  const paste = (e) => {
    const text = e.clipboardData?.getData("text") ?? "";
    if (!CONTROL.test(text)) return;
    e.preventDefault();
    const el = e.currentTarget;
    const next = el.value.slice(0, el.selectionStart) + text.replace(CONTROL_ALL, " ") + el.value.slice(el.selectionEnd);
    setTyped(next);
    setProblem(t.tagControl);
  };
  return (
    <div class="thread-editor" role="group" aria-label={t.tagEditor} data-testid="tag-editor" ref={editor}>
      <ul class="thread-chips" ref={chips} aria-label={t.tags}>
        {(own.tags ?? []).map((tag) => (
          <li key={tag} class="tag-chip" data-testid="tag-chip">
            <span>{tag}</span>
            <button type="button" class="icon-btn" aria-label={fill(t.removeTag, { tag })} data-testid="tag-remove"
              onClick={async () => { await store.removeThreadTag(thread.id, tag); input.current?.focus(); }}>×</button>
          </li>
        ))}
      </ul>
      <input ref={input} class="control" aria-label={t.addTag} placeholder={t.addTag} value={typed} data-testid="tag-input"
        aria-describedby={`tag-hint-${thread.id}`} aria-expanded={suggestions.length ? "true" : "false"} role="combobox" aria-autocomplete="list"
        onInput={(e) => { setTyped(e.currentTarget.value); setLit(-1); setListOpen(true); setProblem(""); }} onKeyDown={keys} onPaste={paste} />
      <p id={`tag-hint-${thread.id}`} class="muted small">{t.tagHint}</p>
      {suggestions.length ? (
        <ul role="listbox" class="tag-suggestions" data-testid="tag-suggestions">
          {suggestions.map((tag, i) => (
            <li key={tag} role="option" aria-selected={i === lit ? "true" : "false"} class={i === lit ? "is-lit" : ""}
              onPointerDown={(e) => { e.preventDefault(); add(tag); }}>{tag}</li>
          ))}
        </ul>
      ) : null}
      {problem ? <p role="alert" class="error-line" data-testid="tag-problem">{problem}</p> : null}
      <button type="button" class="btn btn-secondary btn-small" data-testid="tag-done" onClick={onClose}>{t.done}</button>
    </div>
  );
}

function ChipRow({ label, allLabel, items, chosen, onChoose, testId }) {
  const row = useRef(null);
  const entries = [{ value: null, label: allLabel }, ...items.map((v) => ({ value: v, label: v }))];
  const pressedAt = Math.max(0, entries.findIndex((e) => e.value === chosen));
  // A chosen filter is brought into sight; with none chosen the line stays
  // at its start, where the folders' "All" is, not at the tags' one.
  useEffect(() => {
    if (pressedAt > 0) row.current?.querySelectorAll("button")[pressedAt]?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [pressedAt, items.length]);
  const keys = (e) => {
    const buttons = [...row.current.querySelectorAll("button")];
    const at = buttons.indexOf(document.activeElement);
    const next = chipStep(e.key, at, buttons.length, getComputedStyle(row.current).direction === "rtl");
    if (next === null || at < 0) return;
    e.preventDefault();
    buttons[next].focus();
  };
  return (
    <div class="thread-filter" role="group" aria-label={label} data-testid={testId} ref={row} onKeyDown={keys}>
      {entries.map((entry, i) => {
        const pressed = i === pressedAt;
        return (
          <button type="button" key={entry.value ?? ""} class="btn btn-quiet btn-small filter-chip" aria-pressed={pressed ? "true" : "false"}
            tabIndex={pressed ? 0 : -1} data-value={entry.value ?? ""}
            onClick={() => onChoose(pressed || entry.value === null ? null : entry.value)}>{entry.label}</button>
        );
      })}
    </div>
  );
}

// Shown once the list has loaded and there is a folder or a tag to filter
// by: the folders and then the tags on one line that scrolls along itself,
// so a few of each leave the list its room; Tab stops once in each.
export function FilterRows() {
  const store = threadStore();
  const folders = store.knownFolders.value;
  const tags = store.knownTags.value;
  if (!store.threadsLoaded.value || (!folders.length && !tags.length)) return null;
  return (
    <div class="thread-filters" data-testid="thread-filters">
      {folders.length ? (
        <ChipRow label={t.filterFolder} allLabel={t.allConversations} items={folders} chosen={store.folderFilter.value}
          onChoose={(f) => store.chooseFolder(f)} testId="folder-filter" />
      ) : null}
      {tags.length ? (
        <ChipRow label={t.filterTag} allLabel={t.all} items={tags} chosen={store.tagFilter.value}
          onChoose={(tag) => store.chooseTag(tag)} testId="tag-filter" />
      ) : null}
    </div>
  );
}
