// The agent task panel of the open chat: the plan with its current step,
// the step count while it runs, and how it ended.
import { useEffect } from "preact/hooks";
import { agentText as t } from "../strings/tables/agent.js";
import { fill } from "../strings/language.js";
import { endLine, stepMarks } from "./agent-store.js";
import "./agent.css";

export function AgentPanel({ store }) {
  const task = store.agent.task.value;
  if (!task || task.threadId !== store.openThreadId.value) return null;
  const running = !task.ended;
  const marks = stepMarks(task);
  const stop = () => store.stopReply();
  return (
    <section class="agent-panel" data-testid="agent-panel" aria-label={t.title}>
      <header class="agent-head">
        <h2>{t.title}</h2>
        {running && task.step > 0 ? (
          <span class="muted" data-testid="agent-step">{fill(t.step, { step: task.step, limit: task.limit })}</span>
        ) : null}
        {running ? (
          <button type="button" class="btn btn-quiet btn-small" data-testid="agent-stop" disabled={task.stopping}
            onClick={stop}>{task.stopping ? t.stopping : t.stop}</button>
        ) : (
          <button type="button" class="btn btn-quiet btn-small" data-testid="agent-dismiss"
            onClick={() => store.agent.dismiss()}>{t.close}</button>
        )}
      </header>
      {task.plan === null ? (
        running ? <p class="muted" data-testid="agent-working">{t.working}</p> : null
      ) : task.plan.length === 0 ? (
        <p class="muted" data-testid="agent-no-plan">{t.noPlan}</p>
      ) : (
        <>
          <p class="agent-label">{t.plan}</p>
          <ol class="agent-plan" data-testid="agent-plan">
            {task.plan.map((step, i) => (
              <li key={i} class={marks[i] ? `agent-step-${marks[i]}` : undefined} data-mark={marks[i] || undefined}
                aria-current={marks[i] === "current" ? "step" : undefined} dir="auto">{step}</li>
            ))}
          </ol>
        </>
      )}
      <p role="status" aria-live="polite" data-testid="agent-end">{endLine(task, t)}</p>
      {task.handoff ? <p data-testid="agent-handoff">{fill(t.handoff, { name: task.handoff })}</p> : null}
    </section>
  );
}

// The composer's Agent switch: arms agent mode for the next message; off
// whenever the current model cannot run it.
export function AgentToggle({ store, issue }) {
  const on = store.agent.armed.value;
  useEffect(() => {
    if (issue && on) store.agent.setArmed(false);
  }, [issue, on]);
  return (
    <button type="button" class={on ? "btn btn-small agent-toggle agent-toggle-on" : "btn btn-quiet btn-small agent-toggle"}
      data-testid="agent-toggle" aria-pressed={on ? "true" : "false"} disabled={!!issue}
      title={issue ?? undefined} onClick={() => store.agent.setArmed(!on)}>{t.toggle}</button>
  );
}
