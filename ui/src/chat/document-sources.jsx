// The Sources under a local answer and the passage viewer they open. Quotes,
// file names and passage text are drawn as text, never as markup.
import { useEffect, useRef, useState } from "preact/hooks";
import { documentSourcesText as t } from "../strings/tables/document-sources.js";
import { fill } from "../strings/language.js";
import { chatTime, clampQuote, sourceKind } from "./document-sources.js";

function reveal(messageId) {
  const el = document.getElementById(`message-${messageId}`);
  el?.scrollIntoView?.({ block: "center" });
  el?.focus?.();
}

function rowName(kind, source) {
  if (kind.kind === "brought") return fill(t.brought, { app: kind.app || t.anotherApp });
  if (kind.kind === "remembered") return t.remembered;
  return String(source.fileName ?? "");
}

function OtherChat({ source }) {
  const [open, setOpen] = useState(false);
  const quote = clampQuote(source.quote);
  return (
    <li class="document-source" data-testid="document-source" data-kind="other-chat">
      <span>{t.fromAChat}</span>
      <p class="source-quote plain-text muted" dir="auto">{open ? source.quote : quote.text}</p>
      {quote.clamped ? (
        <button type="button" class="btn btn-quiet btn-small" aria-expanded={open ? "true" : "false"}
          onClick={() => setOpen(!open)}>{open ? t.showLess : t.showMore}</button>
      ) : null}
    </li>
  );
}

function SourceRow({ source, messages, viewer }) {
  const kind = sourceKind(source, messages);
  if (kind.kind === "forgotten") {
    return <li class="document-source muted" data-testid="document-source" data-kind="forgotten">{t.forgotten}</li>;
  }
  if (kind.kind === "other-chat") return <OtherChat source={source} />;
  if (kind.kind === "this-chat") {
    return (
      <li class="document-source" data-testid="document-source" data-kind="this-chat">
        <button type="button" class="btn btn-quiet btn-small" onClick={() => reveal(kind.messageId)}>
          {fill(t.fromThisChat, { time: chatTime(kind.createdAt) })}
        </button>
      </li>
    );
  }
  const name = rowName(kind, source);
  return (
    <li class="document-source" data-testid="document-source" data-kind={kind.kind}>
      <button type="button" class="source-open" aria-label={fill(t.sourceLabel, { name })}
        onClick={() => viewer.open(source.documentId, source.passageId)}>
        <span class="source-name" dir="auto">{name}</span>
        <span class="source-quote source-quote-clamped plain-text muted" dir="auto">{source.quote}</span>
      </button>
    </li>
  );
}

export function DocumentSources({ sources, messages, viewer }) {
  if (!Array.isArray(sources) || !sources.length) return null;
  return (
    <section class="document-sources" data-testid="document-sources" aria-label={t.title}>
      <h3 class="small">{t.title}</h3>
      <ul>{sources.map((s) => <SourceRow source={s} messages={messages} viewer={viewer} />)}</ul>
    </section>
  );
}

// In the chat it floats as a sheet over the page; on the Memory screen it
// takes the Documents tab's place (`inline`), its first button going back.
export function PassageViewer({ viewer, inline = false, backLabel }) {
  const state = viewer.passage.value;
  const closeButton = useRef(null);
  const marked = useRef(null);
  const opener = useRef(null);
  const open = state.status !== "closed";
  // Leaving the page that shows it closes the passage.
  useEffect(() => () => viewer.close(), [viewer]);
  useEffect(() => {
    if (!open) {
      opener.current?.focus?.();
      opener.current = null;
      return;
    }
    if (!opener.current) opener.current = document.activeElement;
    closeButton.current?.focus();
    marked.current?.scrollIntoView?.({ block: "center" });
  }, [open, state.status]);
  if (!open) return null;
  const onKey = (e) => { if (e.key === "Escape") { e.preventDefault(); viewer.close(); } };
  let body;
  if (state.status === "loading") body = <p class="muted" role="status">{t.opening}</p>;
  else if (state.status === "forgotten") body = <p data-testid="passage-message">{t.forgotten}</p>;
  else if (state.status === "unreadable") body = <p role="alert" data-testid="passage-message">{t.unreadable}</p>;
  else {
    body = (
      <>
        <h2 class="passage-name" dir="auto">{state.name}</h2>
        <div class="passage-text plain-text" dir="auto" role="document" aria-label={fill(t.passageFrom, { name: state.name })}
          data-testid="passage-text">
          {state.before}<mark ref={marked} data-testid="passage-mark">{state.marked}</mark>{state.after}
        </div>
      </>
    );
  }
  const head = (
    <div class="sheet-head">
      <button type="button" class="btn btn-quiet btn-small" ref={closeButton} data-testid="passage-close" onClick={() => viewer.close()}>
        {backLabel ?? t.close}
      </button>
    </div>
  );
  if (inline) {
    return (
      <section class="passage-viewer passage-inline" aria-label={state.name || t.title} data-testid="passage-viewer"
        data-status={state.status} onKeyDown={onKey}>
        {head}
        {body}
      </section>
    );
  }
  return (
    <div class="sheet-scrim" onClick={(e) => { if (e.target === e.currentTarget) viewer.close(); }}>
      <div class="sheet passage-viewer" role="dialog" aria-modal="true" aria-label={state.name || t.title} data-testid="passage-viewer"
        data-status={state.status} onKeyDown={onKey}>
        {head}
        {body}
      </div>
    </div>
  );
}
