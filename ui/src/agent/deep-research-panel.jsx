// The research plan card: the steps, then go ahead or not now.
import { agentText as t } from "../strings/tables/agent.js";

export function DeepResearchPanel({ research }) {
  const now = research.state.value;
  if (now.phase === "idle" || now.phase === "armed") return null;
  const listed = now.phase === "plan" || now.phase === "unavailable";
  return (
    <section class="agent-panel" data-testid="deep-research-panel" aria-label={t.researchTitle}>
      <header class="agent-head"><h2>{t.researchTitle}</h2></header>
      {listed ? (
        <ol class="agent-plan" data-testid="deep-research-plan" dir="auto">
          {now.steps.map((step, i) => <li key={i}>{step}</li>)}
        </ol>
      ) : null}
      <p class="muted" role="status" aria-live="polite">
        {now.phase === "blocked" ? now.message : now.phase === "unavailable" ? t.researchUnavailable : ""}
      </p>
      {now.phase === "plan" ? (
        <div class="agent-actions">
          <button type="button" class="btn btn-primary btn-small" data-testid="deep-research-go"
            onClick={() => research.goAhead()}>{t.researchGo}</button>
          <button type="button" class="btn btn-quiet btn-small" data-testid="deep-research-not-now"
            onClick={() => research.close()}>{t.researchNotNow}</button>
        </div>
      ) : (
        <button type="button" class="btn btn-quiet btn-small" data-testid="deep-research-close"
          onClick={() => research.close()}>{t.researchNotNow}</button>
      )}
    </section>
  );
}
