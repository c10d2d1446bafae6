// The review queue on the Memory screen: candidates the app noticed, kept
// only when the person accepts them.
import { Button, Switch } from "../components/controls.jsx";
import { memoryText as t } from "../strings/tables/memory.js";
import { fill } from "../strings/language.js";
import { validMemoryText } from "./memory-rules.js";
import { MemoryCard } from "./memory-card.jsx";

function ReviewItem({ s, item }) {
  const id = item.candidateId;
  const busy = item.state === "saving";
  const use = (
    <div class="memory-use-row">
      {/* Not kept yet: the switch is the choice for when it is accepted. */}
      <span id={`review-use-${id}`}>{t.useOnceAccepted}</span>
      <Switch checked={item.useInAnswers} disabled={busy} label={t.useOnceAccepted} testId={`memory-review-use-${id}`} onChange={(on) => s.setReviewUse(id, on)} />
      {item.useInAnswers ? null : <p class="muted">{t.useOff}</p>}
    </div>
  );
  if (item.conflict) {
    return (
      <MemoryCard id={id} testId="memory-review" text={item.content} meta={item.source} busy={busy} error={item.error} noAcceptDismiss noEdit
        label={t.conflictLabel} extra={(
          <>
            {use}
            <p class="memory-conflict" data-testid={`memory-review-conflict-${id}`}>{t.differentFromKnown}</p>
            <p class="muted" dir="auto">{fill(t.tolvarKeeps, { text: item.conflict.text })}</p>
          </>
        )}>
        <Button small disabled={busy} data-testid={`memory-review-keepboth-${id}`} onClick={() => s.acceptReview(id, true)}>{t.keepBoth}</Button>
        <Button small disabled={busy} data-testid={`memory-review-replace-${id}`} onClick={() => s.replaceReview(id)}>{t.replace}</Button>
        <Button kind="quiet" small disabled={busy} data-testid={`memory-review-nottrue-${id}`} onClick={() => s.dismissReview(id)}>{t.notTrue}</Button>
      </MemoryCard>
    );
  }
  return (
    <MemoryCard id={id} testId="memory-review" text={item.content} meta={item.source} busy={busy} editing={item.state === "editing"}
      draft={item.draft} error={item.error} canSave={validMemoryText(item.draft)} extra={use}
      onAccept={() => s.acceptReview(id)} onEdit={() => s.startReviewEdit(id)} onDismiss={() => s.dismissReview(id)}
      onDraft={(text) => s.setReviewDraft(id, text)} onSave={() => s.saveReviewEdit(id)} onCancel={() => s.cancelReviewEdit(id)} />
  );
}

export function ReviewSection({ s }) {
  const items = s.review.value;
  if (!items.length) return s.reviewError.value ? <p class="banner banner-error" role="alert" dir="auto">{s.reviewError.value}</p> : null;
  return (
    <section class="memory-review" data-testid="memory-review" aria-labelledby="memory-review-title">
      <h2 id="memory-review-title">{t.review} <span class="memory-badge">{items.length}</span></h2>
      <p class="muted">{t.reviewLead}</p>
      {items.map((item) => <ReviewItem key={item.candidateId} s={s} item={item} />)}
    </section>
  );
}
