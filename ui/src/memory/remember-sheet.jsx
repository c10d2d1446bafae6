// The remember sheet: the person types something to remember; small talk
// is questioned, a conflict or further suggestions come back as cards.
import { useEffect, useRef } from "preact/hooks";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { Button, SegmentedControl } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { memoryText as t } from "../strings/tables/memory.js";
import { fill } from "../strings/language.js";
import { MAX_MEMORY_TEXT, codePoints, validMemoryText } from "./memory-rules.js";
import { MemoryCard } from "./memory-card.jsx";
import { backArrow } from "../components/arrows.js";

function Compose({ s, sh }) {
  const area = useRef(null);
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange?.(el.value.length, el.value.length);
  }, []);
  const working = sh.state === "working";
  const submit = () => s.submitRemember();
  const empty = !validMemoryText(sh.text);
  const submitByPress = useAfterKeys(submit, { dimmed: empty });
  // Read-only rather than disabled while a check runs: a disabled field drops
  // the focus, so the person's next key would land nowhere.
  return (
    <>
      <textarea id="remember-text" ref={area} class="control" rows={4} dir="auto" data-testid="remember-text" placeholder={t.textPlaceholder}
        aria-label={t.textLabel} value={sh.text} readOnly={working} aria-busy={working} maxLength={MAX_MEMORY_TEXT * 2}
        onInput={(e) => {
          s.setRememberText(e.currentTarget.value);
          // A cut paste shows the cut text at once.
          if (e.currentTarget.value !== s.sheet.peek().text) e.currentTarget.value = s.sheet.peek().text;
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            submit();
          }
        }} />
      <p class="muted remember-counter" data-testid="remember-counter">{fill(t.counter, { count: codePoints(sh.text), max: MAX_MEMORY_TEXT })}</p>
      <SegmentedControl id="remember-kind" label={t.kindQuestion} value={sh.kind} disabled={working} testidPrefix="remember-kind-"
        options={[{ value: "assertion", label: t.kindFact }, { value: "preference", label: t.kindPreference }]} onChange={s.setRememberKind} />
      <p class="muted">{sh.kind === "preference" ? t.willSavePreference : t.willSaveFact}</p>
      {sh.error ? <p class="banner banner-error" role="alert" data-testid="remember-error" dir="auto">{sh.error}</p> : null}
      {s.smallTalk.value ? <p class="banner" role="status" data-testid="remember-small-talk">{t.smallTalk}</p> : null}
      {working ? <p role="status" class="muted" data-testid="remember-working">{sh.saved ? t.savedLooking : t.reading}</p> : null}
      <footer class="remember-foot">
        {working && sh.saved ? <Button kind="primary" data-testid="remember-done" onClick={s.closeRemember}>{t.done}</Button> : (
          <Button kind="primary" data-testid="remember-save" disabled={working} dimmed={empty} onClick={submitByPress} onMouseDown={keepTypingFocus}>
            {s.smallTalk.value ? t.saveAnyway : t.save}
          </Button>
        )}
        <Button data-testid="remember-cancel" onClick={s.closeRemember}>{t.cancel}</Button>
      </footer>
    </>
  );
}

function Review({ s, sh }) {
  const allSaved = sh.cards.every((c) => c.state === "saved");
  const kind = t.cardKind[sh.kind] ?? sh.kind;
  return (
    <>
      <p data-testid="remember-review-lead">{sh.saved ? t.reviewSaved : t.reviewUnsaved}</p>
      {sh.cards.map((c) => {
        const id = c.candidateId;
        const busy = c.state === "saving";
        const editing = c.state === "editing";
        const conflict = c.conflict && !sh.saved;
        return (
          <MemoryCard key={id} id={id} testId="remember" text={c.content} meta={fill(t.cardMeta, { kind })} busy={busy} done={c.state === "saved"}
            editing={editing} draft={c.draft} error={c.error} canSave={validMemoryText(c.draft)} noAcceptDismiss={!!conflict}
            extra={conflict ? <p class="muted" dir="auto">{fill(t.tolvarKeeps, { text: c.conflict.text })}</p> : null}
            onAccept={() => s.acceptCard(id)} onEdit={() => s.editCard(id)} onDismiss={() => s.dismissCard(id)}
            onDraft={(text) => s.setCardDraft(id, text)} onSave={() => s.saveCardEdit(id)} onCancel={() => s.cancelCardEdit(id)}>
            {conflict && !editing ? (
              <>
                <Button small disabled={busy} data-testid={`remember-keepboth-${id}`} onClick={() => s.acceptCard(id)}>{t.keepBoth}</Button>
                <Button small disabled={busy} data-testid={`remember-replace-${id}`} onClick={() => s.replaceCard(id)}>{t.replace}</Button>
                <Button kind="quiet" small disabled={busy} data-testid={`remember-nottrue-${id}`} onClick={() => s.dismissCard(id)}>{t.notTrue}</Button>
              </>
            ) : null}
          </MemoryCard>
        );
      })}
      <footer class="remember-foot">
        {allSaved ? <Button kind="primary" autofocus data-testid="remember-done" onClick={s.closeRemember}>{t.done}</Button> : (
          <>
            <Button data-testid="remember-change" onClick={s.changeWords}>{t.changeWords}</Button>
            <Button data-testid="remember-close" onClick={s.closeRemember}>{t.close}</Button>
          </>
        )}
      </footer>
    </>
  );
}

export function RememberSheet({ s }) {
  const sh = s.sheet.value;
  if (sh.state === "closed") return null;
  return (
    <Modal labelledBy="remember-title" class="modal-card remember-sheet" testId="remember-sheet" onClose={s.closeRemember} closeOnScrim={false}>
      <header class="remember-top">
        <Button kind="quiet" small data-testid="remember-back" onClick={s.closeRemember}>{backArrow()} {t.back}</Button>
        <h2 id="remember-title">{t.sheetTitle}</h2>
        {sh.state === "review" ? <Button kind="quiet" small onClick={s.closeRemember}>{t.done}</Button> : null}
      </header>
      {sh.state === "review" ? <Review s={s} sh={sh} /> : <Compose s={s} sh={sh} />}
    </Modal>
  );
}
