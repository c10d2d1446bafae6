// The chat's side panel in the shell's details panel: the memories the
// latest answer used, "Why this answer" for one answer and what one reply
// sent to a chat server.
import { useRef, useState } from "preact/hooks";
import { sidePanelText as t } from "../strings/tables/side-panel.js";
import { messageActionsText as at } from "../strings/tables/message-actions.js";
import { counted } from "../strings/language.js";
import { closeDetails } from "../shell/frames.jsx";
import { chatStore } from "./chat-app.js";
import { chipText, longPress, memoryCount } from "./message-actions.js";
import { explain } from "./why.js";
import { SIDE_TABS, sideTab, whyId, sentId, closeWhy, memoryLink } from "./side-panel-state.js";
import { SentTab } from "./sent-panel.jsx";
import { ArtifactsTab } from "./artifacts-panel.jsx";
import { artifactsText } from "../strings/tables/artifacts.js";

// The latest answer's references: the live reply's while it streams, else
// the last assistant message's.
export function latestMemories(store) {
  const live = store.activeReply.value;
  const memories = live && live.threadId === store.openThreadId.value ? live.stream.state.value.memories : null;
  if (memories) return { refs: memories.refs ?? [], count: { used: memories.used, available: memories.available, profile: memories.profile } };
  const last = [...store.visibleMessages.value].reverse().find((m) => m.role === "assistant");
  if (!last || !(last.memoryRefs ?? []).length) return { refs: [], count: null };
  return { refs: last.memoryRefs, count: memoryCount(last, store.replyMemoryUsage.value.get(last.id)) };
}

function MemoryRow({ r }) {
  const [open, setOpen] = useState(false);
  const press = useRef(null);
  if (!press.current) press.current = longPress(() => setOpen(true));
  const p = press.current;
  if (r.forgotten) return <li class="muted">{t.forgottenOne}</li>;
  return (
    <li class="side-memory" onPointerMove={(e) => p.move(e)} onPointerUp={p.up} onPointerCancel={p.cancel}
      onPointerDown={(e) => { if (open && !e.target.closest(".side-memory-menu")) setOpen(false); p.down(e); }}>
      <button type="button" class="btn btn-quiet side-memory-open" aria-label={t.openMemory} data-testid="side-memory-open"
        onClick={() => memoryLink("open", r.memoryId)}><q>{r.snippet}</q></button>
      <button type="button" class="btn btn-quiet btn-small" aria-label={t.memoryActions} aria-haspopup="menu" aria-expanded={open ? "true" : "false"}
        onClick={() => setOpen(!open)}>⋯</button>
      {open ? (
        <div class="side-memory-menu" role="menu" onKeyDown={(e) => { if (e.key === "Escape") { e.stopPropagation(); setOpen(false); } }}>
          <button type="button" role="menuitem" class="btn btn-quiet btn-small" autofocus
            onClick={() => { setOpen(false); memoryLink("forget", r.memoryId); }}>{t.forget}</button>
        </div>
      ) : null}
    </li>
  );
}

function MemoriesTab({ store }) {
  const { refs, count } = latestMemories(store);
  if (!refs.length) {
    return (
      <div data-testid="memories-panel">
        <h3>{t.memories}</h3>
        <p><strong>{t.noneTitle}</strong></p>
        <p class="muted">{t.noneBody}</p>
        <button type="button" class="btn btn-primary" onClick={() => { closeDetails(); memoryLink("home"); }}>{t.openMemoryHome}</button>
        <button type="button" class="btn btn-secondary" onClick={() => { closeDetails(); memoryLink("remember"); }}>{t.rememberSomething}</button>
      </div>
    );
  }
  return (
    <div data-testid="memories-panel">
      <h3>{chipText(count, at)}</h3>
      <ul class="side-memories">{refs.map((r, i) => <MemoryRow key={r.memoryId ?? i} r={r} />)}</ul>
    </div>
  );
}

function MemoryButton({ r }) {
  return (
    <button type="button" class="btn btn-quiet btn-small side-why-memory" title={t.openThisMemory} data-testid="why-memory"
      onClick={() => memoryLink("open", r.memoryId)}>{r.snippet}</button>
  );
}

function WhyTab({ store }) {
  const id = whyId.value;
  const m = store.visibleMessages.value.find((x) => x.id === id && x.role === "assistant");
  const close = <button type="button" class="btn btn-secondary btn-small" data-testid="why-close" onClick={closeWhy}>{t.close}</button>;
  if (!m) {
    return <div data-testid="why-panel"><h3>{t.whyTitle}</h3><p>{t.whyGone}</p>{close}</div>;
  }
  const { sentences, unmatched, forgotten } = explain(m.content, m.memoryRefs);
  return (
    <div data-testid="why-panel">
      <h3>{t.whyTitle}</h3>
      <p class="muted">{t.whyIntro}</p>
      {sentences.length ? (
        <ol class="side-why">
          {sentences.map((s, i) => (
            <li key={i} data-testid="why-sentence">
              <blockquote>{s.text}</blockquote>
              {s.refs.length ? s.refs.map((r, j) => <MemoryButton key={j} r={r} />) : <p class="muted small">{t.fromModel}</p>}
            </li>
          ))}
        </ol>
      ) : <p>{t.noText}</p>}
      {unmatched.length ? (
        <>
          <h4>{t.unmatched}</h4>
          <div data-testid="why-unmatched">{unmatched.map((r, j) => <MemoryButton key={j} r={r} />)}</div>
        </>
      ) : null}
      {forgotten ? <p class="muted">{counted(t.forgottenOne, t.forgottenMany, forgotten)}</p> : null}
      {close}
    </div>
  );
}

const tabLabel = (tab) => (tab === "why" ? t.whyTab : tab === "sent" ? t.sentTab : tab === "artifacts" ? artifactsText.tab : t.memoriesTab);

export function ChatSidePanel() {
  const store = chatStore();
  const tabs = SIDE_TABS.filter((tab) => (tab !== "why" || whyId.value) && (tab !== "sent" || sentId.value));
  const tab = tabs.includes(sideTab.value) ? sideTab.value : "memories";
  const keys = (e) => {
    const at = tabs.indexOf(tab);
    const rtl = document.documentElement.dir === "rtl";
    const step = { ArrowRight: rtl ? -1 : 1, ArrowLeft: rtl ? 1 : -1 }[e.key];
    let next = null;
    if (step) next = tabs[(at + step + tabs.length) % tabs.length];
    else if (e.key === "Home") next = tabs[0];
    else if (e.key === "End") next = tabs[tabs.length - 1];
    if (!next) return;
    e.preventDefault();
    sideTab.value = next;
    requestAnimationFrame(() => document.querySelector(`[data-testid=side-tab-${next}]`)?.focus());
  };
  return (
    <div class="chat-side-panel">
      <div role="tablist" aria-label={t.tabs} class="side-tabs" onKeyDown={keys}>
        {tabs.map((x) => (
          <button type="button" role="tab" key={x} id={`side-tab-${x}`} data-testid={`side-tab-${x}`} aria-selected={x === tab ? "true" : "false"}
            aria-controls="side-tab-panel" tabIndex={x === tab ? 0 : -1} class="btn btn-quiet btn-small" onClick={() => { sideTab.value = x; }}>
            {tabLabel(x)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="side-tab-panel" aria-labelledby={`side-tab-${tab}`}>
        {tab === "why" ? <WhyTab store={store} /> : tab === "sent" ? <SentTab store={store} /> : tab === "artifacts" ? <ArtifactsTab store={store} /> : <MemoriesTab store={store} />}
      </div>
    </div>
  );
}
