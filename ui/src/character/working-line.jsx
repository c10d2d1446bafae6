// The working line of a running reply, between the message list and the
// composer: the assistant's eyes, what it is doing in words and, while it
// only thinks, the way to make it answer without thinking. While the
// character walks on the chat box that already shows it, so the line keeps
// only that button.
import { chatBarText } from "../strings/tables/chat-bar.js";
import { characterText as t } from "../strings/tables/character.js";
import { fill } from "../strings/language.js";
import { isRemoteKey } from "../chat/reply.js";
import { modelNameOf } from "../chat/model-options.js";
import { toolApprovals } from "../tools/tools-app.js";
import { consentStore } from "../network/stores.js";
import { AssistantEyes } from "./character.jsx";
import { workingPhase, memoriesUsed } from "./character-rules.js";

const PHASE_KEYS = {
  warming: "warming", memory: "memory", preparing: "preparing", tool: "tool", thinking: "thinking", writing_code: "writingCode", writing: "writing",
};

// What the line reads from the chat: only a reply running in the open thread counts.
export function workingInput(store) {
  const record = store.activeReply.value;
  if (!record || record.stream.closed.value || record.threadId !== store.openThreadId.value) return null;
  const state = record.stream.state.value;
  const key = store.selectedModelKey.value;
  const task = store.agent.task.value;
  return {
    text: state.text,
    reasoning: state.reasoning,
    engineStarting: store.engine?.value?.type === "starting",
    offDevice: isRemoteKey(key),
    memoriesUsed: memoriesUsed(state.memories),
    documentSources: Array.isArray(state.documentSources) ? state.documentSources.length : 0,
    approvalWaiting: !!toolApprovals().current.value,
    agentTool: !!task && task.threadId === record.threadId && !task.ended && (task.step > 0 || !!task.plan),
    webSearch: !!consentStore().current.value,
    serverPhase: state.phase,
    key,
  };
}

export function WorkingLine({ store, suppressed = false }) {
  const input = workingInput(store);
  if (!input) return null;
  const onlyThinking = !!input.reasoning && !input.text;
  if (suppressed && !onlyThinking) return null;
  const model = modelNameOf(input.key, [store.usableModels.value, store.installedModels.value], chatBarText);
  const stop = onlyThinking ? (
    <button type="button" class="btn btn-quiet btn-small" data-testid="stop-thinking" title={fill(t.stopThinkingTip, { model })}
      onClick={() => store.stopThinkingAndAnswer()}>{t.stopThinking}</button>
  ) : null;
  if (suppressed) return <div class="chat-working-status" data-testid="chat-working-stop-only">{stop}</div>;
  const { phase, eyes, mood } = workingPhase(input);
  return (
    <div class="chat-working-status" role="status" aria-live="polite" data-testid="chat-working-status" data-phase={phase} data-mood={mood}>
      <span class="chat-working-pill">
        <span class="chat-working-avatar" data-testid="chat-working-avatar" data-mood={mood}><AssistantEyes state={eyes} width={28} /></span>
        <span class="chat-working-status-label" data-testid="chat-working-status-label">{t.phases[PHASE_KEYS[phase]]}</span>
        {mood === "thinking" ? <span class="chat-working-rhythm" data-testid="chat-working-rhythm" aria-hidden="true"><i /><i /><i /></span> : null}
      </span>
      {stop}
    </div>
  );
}
