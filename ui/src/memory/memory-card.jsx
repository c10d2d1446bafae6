// The memory card: one candidate to accept, edit or dismiss, as the review
// queue and the remember sheet show it. Texts are drawn as text.
import { useEffect, useRef } from "preact/hooks";
import { Button } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { memoryText as t } from "../strings/tables/memory.js";
import { MAX_MEMORY_TEXT } from "./memory-rules.js";

export function MemoryCard({
  id, testId, text, meta, editing, busy, done, noAcceptDismiss, noEdit, acceptDisabled, label, draft, error, canSave, extra, children,
  acceptLabel, dismissLabel, acceptId,
  onAccept, onEdit, onDismiss, onDraft, onSave, onCancel,
}) {
  const area = useRef(null);
  useEffect(() => {
    if (editing) area.current?.focus();
  }, [editing]);
  const saveByPress = useAfterKeys(() => onSave?.(), { dimmed: !canSave });
  return (
    <article class="memory-card" data-testid={`${testId}-card-${id}`} aria-label={label} aria-busy={busy ? "true" : undefined}>
      {editing ? (
        <>
          <textarea class="control" ref={area} id={`${testId}-field-${id}`} rows={3} maxLength={MAX_MEMORY_TEXT * 2} value={draft} dir="auto" data-testid={`${testId}-draft-${id}`}
            aria-label={t.edit} onInput={(e) => onDraft?.(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                onCancel?.();
              }
            }} />
          <div class="memory-card-actions">
            <Button kind="primary" small disabled={busy} dimmed={!canSave} data-testid={`${testId}-save-${id}`} onClick={saveByPress} onMouseDown={keepTypingFocus}>{busy ? t.saving : t.saveAndRemember}</Button>
            <Button small disabled={busy} onClick={onCancel}>{t.cancel}</Button>
          </div>
        </>
      ) : (
        <>
          <p class="memory-card-text" dir="auto">{text}</p>
          {meta ? <p class="memory-card-meta muted" dir="auto">{meta}</p> : null}
          {done ? <p class="memory-card-done" role="status" data-testid={`${testId}-done-${id}`}>{t.remembered}</p> : (
            <>
              {extra}
              <div class="memory-card-actions">
                {noAcceptDismiss ? null : (
                  <Button kind="primary" small disabled={busy || acceptDisabled} id={acceptId} aria-label={acceptLabel} data-testid={`${testId}-accept-${id}`} onClick={onAccept}>{busy ? t.saving : t.accept}</Button>
                )}
                {noEdit ? null : <Button small disabled={busy} data-testid={`${testId}-edit-${id}`} onClick={onEdit}>{t.edit}</Button>}
                {noAcceptDismiss ? null : <Button kind="quiet" small disabled={busy} aria-label={dismissLabel} data-testid={`${testId}-dismiss-${id}`} onClick={onDismiss}>{t.dismiss}</Button>}
                {children}
              </div>
            </>
          )}
        </>
      )}
      {error ? <p class="banner banner-error" role="alert" dir="auto" data-testid={`${testId}-card-error-${id}`}>{error}</p> : null}
    </article>
  );
}
