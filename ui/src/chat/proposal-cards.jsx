// Under the person's message: what Tolvar proposes to remember from it, the
// note of what it did not save, and the promises it noticed. Texts are
// drawn as text.
import { useEffect, useRef } from "preact/hooks";
import { MemoryCard } from "../memory/memory-card.jsx";
import { validMemoryText } from "../memory/memory-rules.js";
import { memoryProposalMode } from "../state/settings.js";
import { proposalText as t } from "../strings/tables/proposals.js";
import { commitmentText } from "../strings/tables/commitments.js";
import { DateField } from "../components/date-field.jsx";
import { fill } from "../strings/language.js";
import { memoryLink } from "./side-panel-state.js";
import { missingField, summaryText } from "./proposals.js";
import { keepTypingFocus, useAfterKeys, useSubmitAfterKeys } from "./key-settle.js";

const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};

function SavedNotice({ p, memory }) {
  const id = p.candidateId;
  const undoing = p.state === "undoing";
  const [before, after = ""] = t.savedTo.split("{text}");
  return (
    <section class="proposal-saved" data-testid={`proposal-card-${id}`} aria-label={t.savedLabel}>
      <p data-testid={`proposal-saved-${id}`}>
        {before}
        <span dir="auto" data-testid={`proposal-text-${id}`}>{p.content}</span>
        {after}
      </p>
      {p.requested ? <p class="muted small">{t.youAsked}</p> : null}
      <div class="memory-card-actions">
        <button type="button" class="btn btn-secondary btn-small" data-testid={`proposal-undo-${id}`} disabled={undoing}
          onClick={() => memory.undo(id)}>{undoing ? t.removing : t.undo}</button>
        <button type="button" class="btn btn-quiet btn-small" data-testid={`proposal-edit-${id}`} disabled={undoing}
          onClick={() => memory.edit(id)}>{t.edit}</button>
      </div>
      {p.error ? <p class="banner banner-error" role="alert" dir="auto" data-testid={`proposal-card-error-${id}`}>{p.error}</p> : null}
    </section>
  );
}

function metaOf(p) {
  if (p.requested) return t.youAsked;
  if (p.memoryId) return "";
  if (memoryProposalMode.value === "auto" && p.sensitive) return t.asksFirst;
  return t.noticed;
}

function ConflictLines({ p, memory }) {
  const id = p.candidateId;
  const busy = p.state === "saving";
  // Replace ends the old memory on the date typed just before.
  const replaceByPress = useAfterKeys(() => memory.replace(id));
  return (
    <div class="proposal-conflict">
      <p class="muted" data-testid={`proposal-conflict-${id}`}>{t.different}</p>
      <p dir="auto" data-testid={`proposal-keeps-${id}`}>{fill(t.keeps, { text: p.conflict.text })}</p>
      <div class="memory-card-actions">
        <button type="button" class="btn btn-primary btn-small" data-testid={`proposal-keep-both-${id}`} disabled={busy}
          onClick={() => memory.keepBoth(id)}>{busy ? t.saving : t.keepBoth}</button>
        <label class="proposal-until">
          <span class="small">{t.endOld}</span>
          <input type="date" class="control" data-testid={`proposal-replace-until-${id}`} max={today()} value={p.endDate ?? ""}
            disabled={busy} onInput={(e) => memory.setEndDate(id, e.currentTarget.value)} />
        </label>
        <button type="button" class="btn btn-secondary btn-small" data-testid={`proposal-replace-${id}`} disabled={busy}
          onClick={replaceByPress} onMouseDown={keepTypingFocus}>{t.replace}</button>
        <button type="button" class="btn btn-quiet btn-small" data-testid={`proposal-not-true-${id}`} disabled={busy}
          onClick={() => memory.notTrue(id)}>{t.notTrue}</button>
      </div>
    </div>
  );
}

function ProposalCard({ p, memory }) {
  const id = p.candidateId;
  const saved = (p.state === "saved" || p.state === "undoing") && p.memoryId;
  if (saved && !p.already) return <SavedNotice p={p} memory={memory} />;
  const editing = p.state === "editing" || (p.state === "saving" && p.fromEdit);
  const busy = p.state === "saving" || p.state === "undoing";
  const conflict = !!p.conflict && !editing && !saved;
  let state = "pending";
  if (editing) state = "editing";
  else if (p.state === "remembered") state = "done";
  else if (saved) state = "auto-saved";
  else if (busy) state = "saving";
  else if (metaOf(p) === t.asksFirst) state = "asking";
  const label = p.state === "remembered" ? t.rememberedLabel : saved ? t.savedLabel : conflict ? t.conflictLabel : undefined;
  return (
    <div class="proposal" data-state={state}>
      <MemoryCard id={id} testId="proposal" text={p.content} meta={saved ? (p.requested ? t.youAsked : "") : metaOf(p)}
        editing={editing} busy={busy} done={p.state === "remembered"} label={label} draft={p.draft} error={p.error}
        canSave={validMemoryText(p.draft) && !busy} noAcceptDismiss={conflict || saved} noEdit={conflict}
        extra={saved ? <p class="memory-card-done" role="status">✓ {p.already ? t.alreadyIn : t.savedStatus}</p>
          : conflict ? <ConflictLines p={p} memory={memory} /> : null}
        onAccept={() => memory.accept(id)} onEdit={() => memory.edit(id)} onDismiss={() => memory.dismiss(id)}
        onDraft={(text) => memory.typeDraft(id, text)} onSave={() => memory.saveEdit(id)} onCancel={() => memory.cancelEdit(id)} />
    </div>
  );
}

export function ProposalBlock({ messageId, memory }) {
  const box = useRef(null);
  const mine = memory.proposals.value.filter((p) => p.userMessageId === messageId);
  const note = memory.notes.value.get(messageId) ?? null;
  const waiting = mine.some((p) => p.state === "pending");
  useEffect(() => {
    if (waiting) box.current?.scrollIntoView?.({ block: "nearest" });
  }, [waiting]);
  if (!mine.length && !note) return null;
  return (
    <div class="proposal-cards" data-testid="proposal-cards" ref={box}>
      {mine.map((p) => <ProposalCard key={p.candidateId} p={p} memory={memory} />)}
      {note ? <p class="remember-note muted" role="status" data-testid="remember-note" dir="auto">{note}</p> : null}
    </div>
  );
}

const noStop = (text) => String(text ?? "").replace(/\.$/, "");

function CommitmentForm({ x, memory, prefix }) {
  const saving = x.state === "saving";
  const fields = { what: useRef(null), toWhom: useRef(null), dueDate: useRef(null) };
  const sending = useSubmitAfterKeys(() => memory.saveForm(x.suggestionId));
  useEffect(() => {
    fields[missingField(x.draft) ?? "what"].current?.focus();
  }, []);
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      memory.cancelSuggestion(x.suggestionId);
    }
  };
  const field = (name, label, ref, type, suffix) => (
    <label class="field">
      <span>{label}</span>
      {type === "date" ? (
        <DateField inputRef={ref} id={`${prefix}-${suffix}`} value={x.draft[name]} disabled={saving} label={label} names={commitmentText.dateParts}
          onChange={(v) => memory.typeField(x.suggestionId, name, v)} />
      ) : (
        <input ref={ref} id={`${prefix}-${suffix}`} type={type} class="control" dir="auto" value={x.draft[name]}
          disabled={saving} onInput={(e) => memory.typeField(x.suggestionId, name, e.currentTarget.value)} />
      )}
    </label>
  );
  return (
    <form class="commitment-form" onKeyDown={onKey} onSubmit={sending.submit}>
      {field("what", t.whatLabel, fields.what, "text", "what")}
      {field("toWhom", t.whoLabel, fields.toWhom, "text", "towhom")}
      {field("dueDate", t.dueLabel, fields.dueDate, "date", "due")}
      <div class="memory-card-actions">
        <button type="submit" class="btn btn-primary btn-small" data-testid={`${prefix}-save`} disabled={saving} {...sending.press}>{saving ? t.savingCommitment : t.saveCommitment}</button>
        <button type="button" class="btn btn-quiet btn-small" data-testid={`${prefix}-cancel`} disabled={saving}
          onClick={() => memory.cancelSuggestion(x.suggestionId)}>{t.cancel}</button>
      </div>
      {x.error ? <p class="banner banner-error" role="alert" dir="auto" data-testid={`${prefix}-error`}>{x.error}</p> : null}
    </form>
  );
}

function CommitmentCard({ x, memory }) {
  const prefix = `commitment-${x.suggestionId}`;
  const summary = <p class="commitment-summary" dir="auto" data-testid={`${prefix}-summary`}>{summaryText(x, t)}</p>;
  const lacking = !x.draft.toWhom.trim() || !x.draft.dueDate.trim();
  let body;
  if (x.state === "added") {
    body = (
      <>
        {summary}
        <p role="status">{t.added}</p>
        <button type="button" class="btn btn-quiet btn-small" data-testid={`${prefix}-open`}
          onClick={() => memoryLink("commitments")}>{t.openCommitments}</button>
      </>
    );
  } else if (x.state === "editing" || (x.state === "saving" && x.saveFrom === "form")) {
    body = (
      <>
        <p class="commitment-title">{t.addTitle}</p>
        {summary}
        {missingField({ ...x.draft, what: "x" }) ? <p class="muted small" data-testid={`${prefix}-hint`}>{t.addWhoWhen}</p> : null}
        <CommitmentForm x={x} memory={memory} prefix={prefix} />
      </>
    );
  } else {
    const saving = x.state === "saving";
    body = (
      <>
        <p class="commitment-title">{t.addTitle}</p>
        {summary}
        <p class="muted small">{t.noticedPromise}</p>
        <div class="memory-card-actions">
          <button type="button" class="btn btn-primary btn-small" data-testid={`${prefix}-approve`} disabled={saving}
            onClick={() => memory.approve(x.suggestionId)}>{saving ? t.adding : lacking ? t.addDetails : t.approve}</button>
          <button type="button" class="btn btn-secondary btn-small" data-testid={`${prefix}-edit`} disabled={saving}
            onClick={() => memory.editSuggestion(x.suggestionId)}>{t.edit}</button>
          <button type="button" class="btn btn-quiet btn-small" data-testid={`${prefix}-dismiss`} disabled={saving}
            onClick={() => memory.dismissSuggestion(x.suggestionId)}>{t.dismiss}</button>
        </div>
        {x.error ? (
          <p class="banner banner-error" role="alert" dir="auto" data-testid={`${prefix}-error`}>
            {fill(x.state === "failed" ? t.couldNotSave : t.couldNotDismiss, { error: noStop(x.error) })}
          </p>
        ) : null}
      </>
    );
  }
  return <section class="commitment-card" data-testid={prefix} aria-label={t.commitmentLabel} data-state={x.state}>{body}</section>;
}

export function CommitmentCards({ messageId, memory }) {
  const mine = memory.suggestions.value.filter((x) => x.userMessageId === messageId);
  if (!mine.length) return null;
  return (
    <div class="commitment-cards" data-testid="commitment-cards">
      {mine.map((x) => <CommitmentCard key={x.suggestionId} x={x} memory={memory} />)}
    </div>
  );
}

// The screen-reader line of what became of a promise.
export function CommitmentNotice({ memory }) {
  return <p class="sr-only" role="status" data-testid="commitment-notice">{memory.commitmentNotice.value}</p>;
}

// Whether a reply offers to remember its question (no proposals for it yet).
export function offersRemember(m, store) {
  const userId = m.parentId;
  if (!m.offerRemember || m.redacted || store.temporary.value || !userId) return false;
  return !store.memory.proposals.value.some((p) => p.userMessageId === userId);
}

export function OfferRemember({ m, store }) {
  const memory = store.memory;
  const userId = m.parentId;
  if (!offersRemember(m, store)) return null;
  const busy = memory.busyMessage.value;
  const label = busy === userId ? t.looking : t.rememberThis;
  return (
    <button type="button" class="icon-btn" data-testid="offer-remember" aria-label={label} title={label} disabled={busy !== null}
      onClick={() => memory.rememberMessage(userId)}>+</button>
  );
}
