// One message of the list, the live reply, the thought block and the
// error cards. The person's text is drawn as text; the model's goes through
// the Markdown view, which sanitises what it builds.
import { ReadAloudButton, NoVoiceNote } from "../voice/read-aloud-button.jsx";
import { useEffect, useRef, useState } from "preact/hooks";
import { chatText as t } from "../strings/tables/chat.js";
import { fill } from "../strings/language.js";
import { engineSentence, replyErrorSentence } from "./engine-sentence.js";
import { isMemoryError, isRemoteKey, keyOfRef } from "./reply.js";
import { copyText } from "../components/clipboard.js";
import { MarkdownView } from "../render/markdown-view.jsx";
import { messageActionsText as at } from "../strings/tables/message-actions.js";
import { openMenu } from "./menu-state.js";
import { chipText, isTouchScreen, longPress, memoryCount, quickRowItems, showsChip } from "./message-actions.js";
import { sidePanelText as st } from "../strings/tables/side-panel.js";
import { openArtifact, openMemories, openSent, openWhy } from "./side-panel-state.js";
import { DocumentSources } from "./document-sources.jsx";
import { CommitmentCards, OfferRemember, offersRemember, ProposalBlock } from "./proposal-cards.jsx";
import { PictureCards } from "../images/picture-card.jsx";
import { isPicture } from "../images/pictures-store.js";
import { ICONS } from "./composer-chips.jsx";
import { attachmentIcon } from "./composer-items.js";
import { formatSize } from "../models/names.js";
import { AssistantEyes } from "../character/character.jsx";
import { TelemetryHud } from "./telemetry-hud.jsx";
import { liveFacts, modelFacts, speedText } from "./telemetry.js";
import { telemetryHud } from "../state/prefs.js";
import { AskedMarker, askedLive, DocumentWait, HouseLines, LiveSwitch, SwitchDivider } from "./turn-lines.jsx";

export { speedText } from "./telemetry.js";

// The latest line of the reasoning that holds a letter or digit, tidied.
export function latestThoughtLine(reasoning) {
  const lines = String(reasoning ?? "").split("\n").filter((l) => /[\p{L}\p{N}]/u.test(l));
  if (!lines.length) return "";
  return lines[lines.length - 1]
    .replace(/^\s*(#{1,6}\s+|[-*+]\s+|\d+[.)]\s+|>\s*)/, "")
    .replace(/[*_`~]/g, "")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/^["'“”‘’]+|["'“”‘’]+$/g, "");
}

export function ThoughtBlock({ reasoning, ms, live = false, startedAt = null }) {
  const [open, setOpen] = useState(false);
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!live) return undefined;
    const id = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, [live]);
  const label = live || typeof ms !== "number" ? t.thinking : fill(t.thoughtFor, { n: Math.max(1, Math.round(ms / 1000)) });
  return (
    <div class="reasoning-fold" data-testid="reasoning-fold">
      <button type="button" class="reasoning-toggle" aria-expanded={open ? "true" : "false"} onClick={() => setOpen(!open)}>
        {label}
        {live && startedAt ? <span class="muted"> {fill(t.secondsLive, { n: Math.floor((Date.now() - startedAt) / 1000) })}</span> : null}
        {!open ? <span class="reasoning-line muted"> {latestThoughtLine(reasoning)}</span> : null}
      </button>
      {open ? <div class="reasoning-text"><MarkdownView source={reasoning} streaming={live} /></div> : null}
    </div>
  );
}

function finishNote(m) {
  if (m.finish === "cancelled") return m.content ? t.stoppedPartial : t.stoppedEmpty;
  if (m.finish === "length") return t.reachedLength;
  if (m.finish === "error") return t.endedError;
  return null;
}

function Versions({ m, store }) {
  if (!(m.siblingCount >= 2)) return null;
  const busy = store.busy.value;
  const index = m.siblingIndex ?? 0;
  return (
    <div class="versions" role="group" aria-label={t.versions}>
      <button type="button" class="icon-btn" data-testid="version-prev" aria-label={t.previousVersion} title={t.previousVersion}
        disabled={busy || index <= 0} onClick={() => store.switchBranch(m.id, -1)}>‹</button>
      <span class="version-count" data-testid="version-count" aria-live="polite">{`${index + 1}/${m.siblingCount}`}</span>
      <button type="button" class="icon-btn" data-testid="version-next" aria-label={t.nextVersion} title={t.nextVersion}
        disabled={busy || index >= m.siblingCount - 1} onClick={() => store.switchBranch(m.id, 1)}>›</button>
    </div>
  );
}

// The failed stored reply's notice.
// A message too long for the model: shortened in place, or its text sent as
// a file with a short question; a retry would fail the same way.
function TooLongActions({ store, question }) {
  return (
    <>
      <button type="button" class="btn btn-primary btn-small" data-testid="too-long-shorten" disabled={store.busy.value || !question}
        onClick={() => store.shortenQuestion(question)}>{t.shortenMessage}</button>
      <button type="button" class="btn btn-secondary btn-small" data-testid="too-long-attach" disabled={store.busy.value || !question}
        onClick={() => store.questionAsFile(question)}>{t.attachAsFile}</button>
    </>
  );
}

function StoredFailure({ m, store }) {
  const note = m.notice?.text ?? "";
  const said = note ? engineSentence(m.notice?.kind, note) : { sentence: t.noReason, form: null };
  if (said.form === "too-long") {
    return (
      <div class="error-card-inline" role="alert" data-testid="message-error" data-kind={m.notice?.kind}>
        <p>{said.sentence}</p>
        <div class="card-actions"><TooLongActions store={store} question={store.questionOf(m.id)} /></div>
      </div>
    );
  }
  return (
    <div class="error-card-inline" role="alert" data-testid="message-error">
      <p>{said.sentence}</p>
      <p class="muted">{t.nextStep}</p>
      <button type="button" class="btn btn-secondary btn-small" disabled={store.busy.value} onClick={() => store.regenerateReply(m.id)}>{t.retry}</button>
    </div>
  );
}

function MemoryChip({ m, store }) {
  return (
    <button type="button" class="btn btn-quiet btn-small memory-chip" data-testid="message-memory-icon"
      onClick={openMemories}>{chipText(memoryCount(m, store.replyMemoryUsage.value.get(m.id)), at)}</button>
  );
}

// The touch screen's compact row in place of the footer.
function QuickRow({ m, store, latest, copy }) {
  const items = quickRowItems(m, { latest, busy: store.busy.value, offersRemember: offersRemember(m, store) });
  if (!items) return null;
  const user = m.role === "user";
  const more = (e) => { const r = e.currentTarget.getBoundingClientRect(); openMenu(m.id, r.left, r.bottom, !user); };
  const parts = {
    versions: () => <Versions m={m} store={store} />,
    chip: () => <MemoryChip m={m} store={store} />,
    copy: () => <button type="button" class="icon-btn" data-testid="quick-copy" aria-label={t.copy} title={t.copyTip} onClick={copy}>⧉</button>,
    regenerate: (it) => (
      <button type="button" class="icon-btn" data-testid="quick-regenerate" aria-label={t.regenerate} title={t.regenerateTip}
        disabled={it.disabled} onClick={() => store.regenerateReply(m.id)}>↻</button>
    ),
    edit: (it) => (
      <button type="button" class="icon-btn" data-testid="quick-edit" aria-label={t.edit} title={at.editQuestionTip}
        disabled={it.disabled} onClick={() => store.editPreviousQuestion(m.id)}>✎</button>
    ),
    remember: () => <OfferRemember m={m} store={store} />,
    more: () => (
      <button type="button" class="icon-btn" data-testid={user ? "more-actions" : "quick-more"} aria-label={at.moreActions}
        title={at.moreActions} aria-haspopup="menu" onClick={more}>⋯</button>
    ),
  };
  return (
    <div class="message-actions quick-row" data-testid={latest && !user ? "quick-row" : undefined}>
      {items.map((it) => parts[it.id](it))}
    </div>
  );
}

// The files sent with a message, as chips (pictures have their own cards);
// a file that is not on this device, picture or not, is a chip that says so.
function SentFiles({ m }) {
  const files = (m.attachments ?? []).filter((a) => a.missing || !isPicture(a));
  if (!files.length) return null;
  return (
    <ul class="composer-chips message-files" aria-label={t.attachments} data-testid="message-files">
      {files.map((a) => (
        <li class={a.missing ? "composer-chip chip-missing" : "composer-chip"} data-testid="message-file" data-icon={attachmentIcon(a)}
          data-missing={a.missing ? "true" : undefined} key={a.id} aria-label={a.missing ? fill(t.fileMissingLabel, { name: a.name }) : undefined}>
          <span class="chip-icon" aria-hidden="true">{ICONS[attachmentIcon(a)]}</span>
          <span class="chip-name" dir="auto">{a.name}</span>
          <span class="muted small">{a.missing ? t.fileMissing : formatSize(a.bytes)}</span>
        </li>
      ))}
    </ul>
  );
}

// switchedTo: the model of the reply below when it changed model; live: the
// running reply, when it answers this message.
export function MessageRow({ m, store, latest, onCopied, switchedTo = null, live = null, modelName = (id) => id }) {
  const user = m.role === "user";
  const optimistic = m.id.startsWith("pending-");
  const busy = store.busy.value;
  const stoppedEmpty = !user && (m.finish === "cancelled" || m.finish === "error") && !m.content;
  const failed = m.finish === "error";
  const note = user ? null : finishNote(m);
  const fits = user ? store.fitNotes.value.get(m.id) ?? [] : [];
  const hud = !user && telemetryHud.value && !isRemoteKey(keyOfRef(m.modelRef));
  const copy = () => copyText(m.content).then(() => onCopied(t.copied), () => onCopied(t.copyFailed));
  const onContextMenu = (e) => {
    e.preventDefault();
    openMenu(m.id, e.clientX, e.clientY);
  };
  const touch = isTouchScreen();
  const id = useRef(m.id);
  id.current = m.id;
  const press = useRef(null);
  if (!press.current) press.current = longPress((x, y) => openMenu(id.current, x, y));
  const p = press.current;
  return (
    <article onContextMenu={onContextMenu} onPointerDown={(e) => p.down(e)} onPointerMove={(e) => p.move(e)} onPointerUp={p.up}
      onPointerCancel={p.cancel} class={`message message-${m.role}`} data-testid={`message-${m.role}`} id={`message-${m.id}`} tabIndex={-1}
      aria-label={user ? t.you : t.assistant} data-latest={latest ? "true" : undefined} data-finish={m.finish ?? undefined}>
      <button type="button" class="sr-only" data-testid="message-actions"
        onClick={(e) => { const r = e.currentTarget.getBoundingClientRect(); openMenu(m.id, r.left, r.top); }}>{at.messageActions}</button>
      {user && live ? <LiveSwitch record={live} modelName={modelName} /> : null}
      {user && !live ? <SwitchDivider to={switchedTo} modelName={modelName} /> : null}
      {m.reasoning ? <ThoughtBlock reasoning={m.reasoning} ms={m.thinkingMs} /> : null}
      {user ? <div class="bubble plain-text" dir="auto" data-testid="message-content">{m.content}</div>
        : <div class="answer" data-testid="message-content"><MarkdownView source={m.content} messageId={m.id} openArtifact={openArtifact} /></div>}
      {user && m.finish === "waiting" ? <p class="muted" data-testid="waiting-line">{t.notSent}</p> : null}
      <PictureCards message={m} threadId={optimistic ? null : m.threadId} />
      <SentFiles m={m} />
      {fits.map((f) => <p class="muted fit-note">{f}</p>)}
      {user && !optimistic && !store.temporary.value ? <ProposalBlock messageId={m.id} memory={store.memory} /> : null}
      {user && !optimistic && !store.temporary.value ? <CommitmentCards messageId={m.id} memory={store.memory} /> : null}
      {!user ? <DocumentSources sources={m.documentSources} messages={store.messages.value} viewer={store.passages} /> : null}
      {!user && !failed && !m.redacted ? <HouseLines m={m} /> : null}
      {!user && !failed && !m.redacted && !stoppedEmpty && hud ? (
        <TelemetryHud facts={{ tps: m.tps, ttftMs: m.ttftMs, completion: m.tokensOut, prompt: m.tokensIn, loadMs: m.loadMs,
          ...modelFacts(m.modelRef?.model, store.installedModels.value, store.engine?.value) }} />
      ) : null}
      {!user && !failed && !m.redacted && !stoppedEmpty && !hud && speedText(m.tps) ? (
        <p class="speed-line muted" data-testid="speed-line">{speedText(m.tps)}</p>
      ) : null}
      {!user && !failed && !m.redacted && m.finish !== "cancelled" && m.finish !== "waiting" && !optimistic && m.content ? (
        <p class="muted small">{t.mistakes}</p>
      ) : null}
      {note ? <p class="finish-note" data-testid="finish-note">{note}</p> : null}
      {!user && m.finish === "cancelled" && !m.content ? (
        <button type="button" class="btn btn-secondary btn-small" data-testid="message-retry" disabled={busy}
          onClick={() => store.regenerateReply(m.id)}>{t.retry}</button>
      ) : null}
      {failed ? <StoredFailure m={m} store={store} /> : null}
      {!user ? <AskedMarker id={m.id} /> : null}
      {!user ? <NoVoiceNote id={m.id} /> : null}
      {touch ? <QuickRow m={m} store={store} latest={latest} copy={copy} /> : (
      <footer class="message-actions">
        <Versions m={m} store={store} />
        {showsChip(m) ? <MemoryChip m={m} store={store} /> : null}
        {!stoppedEmpty ? <button type="button" class="btn btn-quiet btn-small" title={t.copyTip} onClick={copy}>{t.copy}</button> : null}
        {!user && latest && !failed && !optimistic && m.content ? <ReadAloudButton id={m.id} markdown={m.content} streaming={busy} footer /> : null}
        {user ? (
          <button type="button" class="btn btn-quiet btn-small" title={t.editTip} disabled={busy || optimistic}
            onClick={() => store.startEditing(m.id)}>{t.edit}</button>
        ) : !stoppedEmpty ? (
          <button type="button" class="btn btn-quiet btn-small" data-testid="regenerate" title={t.regenerateTip} disabled={busy || optimistic}
            onClick={() => store.regenerateReply(m.id)}>{t.regenerate}</button>
        ) : null}
        {!user && !failed && !optimistic ? (
          <button type="button" class="btn btn-quiet btn-small" data-testid="answer-edit" title={at.editQuestionTip} disabled={busy}
            onClick={() => store.editPreviousQuestion(m.id)}>{t.edit}</button>
        ) : null}
        {!user && !optimistic ? <OfferRemember m={m} store={store} /> : null}
        {!user && !optimistic ? (
          <button type="button" class="btn btn-quiet btn-small" data-testid="why-answer" title={st.whyTip} onClick={() => openWhy(m.id)}>{st.whyButton}</button>
        ) : null}
        {!user && !optimistic && !m.redacted && String(m.modelRef?.provider ?? "").startsWith("cloud:") ? (
          <button type="button" class="btn btn-quiet btn-small" data-testid="what-was-sent" onClick={() => openSent(m.id)}>{st.sentButton}</button>
        ) : null}
        <button type="button" class="icon-btn" data-testid="more-actions" aria-label={at.moreActions} title={at.moreActions} aria-haspopup="menu"
          onClick={(e) => { const r = e.currentTarget.getBoundingClientRect(); openMenu(m.id, r.left, r.bottom); }}>⋯</button>
      </footer>
      )}
    </article>
  );
}

// The live reply's error card.
function StreamError({ error, store, question }) {
  const card = useRef(null);
  const [details, setDetails] = useState(false);
  useEffect(() => card.current?.focus(), []);
  const { form, details: raw } = engineSentence(error.kind, error.message);
  const memory = isMemoryError(error) || form === "memory";
  const other = memory ? store.otherLocalModel() : null;
  let primary;
  if (form === "no-model") primary = <a class="btn btn-primary btn-small" href="#/models">{t.openModels}</a>;
  else if (form === "no-engine") primary = <a class="btn btn-primary btn-small" href="#/settings/help">{t.getHelp}</a>;
  else if (memory) primary = <button type="button" class="btn btn-primary btn-small" onClick={() => store.loadAnyway()}>{t.loadAnyway}</button>;
  else if (form === "too-long") primary = <TooLongActions store={store} question={question} />;
  else primary = (
    <button type="button" class="btn btn-primary btn-small" data-testid="stream-error-retry" disabled={store.busy.value}
      onClick={() => store.activeReply.peek()?.retry?.()}>{t.retry}</button>
  );
  return (
    <div class="stream-error" data-testid="stream-error" role="alert" tabIndex={-1} ref={card} data-kind={error.kind}>
      <p>{replyErrorSentence(error)}</p>
      {memory ? <p class="muted">{t.memoryWarm}</p> : null}
      <div class="card-actions">
        {primary}
        {other ? <button type="button" class="btn btn-secondary btn-small" onClick={() => store.useOtherModel(other)}>{fill(t.useModel, { name: other.name })}</button> : null}
        {raw ? <button type="button" class="btn btn-quiet btn-small" aria-expanded={details ? "true" : "false"}
          onClick={() => setDetails(!details)}>{details ? t.hideDetails : t.details}</button> : null}
        <button type="button" class="btn btn-quiet btn-small" onClick={() => store.dismissReplyError()}>{t.dismiss}</button>
      </div>
      {details && raw ? <pre class="plain-text details-text">{raw}</pre> : null}
    </div>
  );
}

// The streaming entry: reads the reply's stream, so only it redraws per token.
export function StreamingEntry({ store, record, modelName }) {
  const state = record.stream.state.value;
  const closed = record.stream.closed.value;
  const engine = store.engine?.value;
  const waitingForLoad = !state.text && !closed && engine?.type === "starting";
  const interrupted = store.interruptedThought.value;
  const cloud = store.selectedModelKey.value.startsWith("cloud:");
  const hudLive = !closed && telemetryHud.value && !isRemoteKey(store.selectedModelKey.value);
  return (
    <article class="message message-assistant message-live" data-testid="message-streaming" aria-label={t.assistant}
      aria-busy={closed ? "false" : "true"}>
      {interrupted ? <ThoughtBlock reasoning={interrupted} ms={null} /> : null}
      {state.reasoning ? <ThoughtBlock reasoning={state.reasoning} ms={store.thinkingMs.value} live={!closed && !state.text}
        startedAt={store.thoughtStartedAt.value} /> : null}
      {waitingForLoad ? <p class="muted" data-testid="loading-model"><AssistantEyes state="think" width={20} testId="loading-model-eyes" />{fill(t.loadingModel, { name: modelName(engine.model ?? "") })}</p> : null}
      {!state.text && !closed && !cloud ? <DocumentWait startedAt={store.replyStartedAt.value} /> : null}
      <div class="answer" data-testid="streaming-text"><MarkdownView source={state.text} streaming={!closed} /></div>
      {askedLive(record) ? <AskedMarker id={state.messageId ?? record.messageId} live /> : null}
      {state.error ? <StreamError error={state.error} store={store} question={state.userMessageId} /> : null}
      {hudLive ? (
        <TelemetryHud live facts={{ ...liveFacts(state.usage, {
          firstTokenAt: store.firstTokenAt.value, chunks: store.tokenChunks.value, firstOutputMs: store.firstOutputMs.value,
        }, Date.now()), ...modelFacts(null, store.installedModels.value, engine) }} />
      ) : state.usage ? (
        <p class="speed-line muted" data-testid="live-usage">
          {[speedText(state.usage.tps), state.usage.completion ? fill(t.tokens, { n: state.usage.completion }) : null].filter(Boolean).join(" · ")}
        </p>
      ) : null}
    </article>
  );
}
