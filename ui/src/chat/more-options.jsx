// The "More options" sheet from the plus menu: the context used, memory
// saving, agent mode, temporary chat, export, the reply preset, thinking and
// the chat settings. Web search, pages, deep research, prompt templates and
// summarising wait for their commands and are not offered.
import { signal } from "@preact/signals";
import { chatSettingsText as st } from "../strings/tables/chat-settings.js";
import { fill } from "../strings/language.js";
import { Modal } from "../components/modal.jsx";
import { settingsStore } from "../state/settings.js";
import { startNewChat, startTemporaryChat } from "../shell/new-chat.js";
import { threadStore } from "./chat-app.js";
import { NOTICE_MS } from "./thread-store.js";
import { chosenPreset, presetPickerRequest } from "./presets.js";
import { chatSettingsRequest } from "./chat-settings.js";
import { canThink, switchThinking, thinkingOf } from "./effort.js";
import { contextBox } from "./composer-items.js";
import { compareStore } from "./chat-app.js";
import { isRemoteKey } from "./reply.js";
import { agentRow, issueText, switchLabel } from "../agent/agent-store.js";
import { agentText } from "../strings/tables/agent.js";
import { displayName } from "../models/names.js";

// The note the export leaves over the field.
export const composerNote = signal("");

function Switch({ id, label, hint, on, disabled, onChange }) {
  return (
    <label class="more-row more-switch" data-testid={id}>
      <span class="more-text">
        <span>{label}</span>
        <span class="muted small">{hint}</span>
      </span>
      <input type="checkbox" role="switch" checked={on} disabled={disabled} onChange={onChange} />
    </label>
  );
}

export function MoreOptions({ store, editing, onClose }) {
  const t = st.more;
  const settings = settingsStore().settings.value ?? {};
  const box = contextBox(store.contextUsage.value);
  const temporary = !!store.temporary.value;
  const threadId = store.openThreadId.value;
  const hasMessages = store.messages.value.some((m) => !String(m.id).startsWith("pending-"));
  const key = store.selectedModelKey.value || settings.defaultModel?.model || store.defaultModelId.value?.model || "";
  const model = store.usableModels.value.find((m) => m.id === key) ?? null;
  const running = store.busy.value || !!store.comparison.value;
  const then = (fn) => () => {
    onClose();
    fn();
  };
  const exportThread = async () => {
    const path = await threadStore().exportThread(threadId, "markdown");
    if (!path) return;
    const note = t.exported;
    composerNote.value = note;
    // It goes with the list's notice.
    setTimeout(() => { if (composerNote.peek() === note) composerNote.value = ""; }, NOTICE_MS);
  };
  return (
    <Modal labelledBy="chat-more-title" testId="chat-more-sheet" class="modal-card more-sheet" onClose={onClose}>
      <div class="sheet-head">
        <h2 id="chat-more-title">{t.title}</h2>
        <button type="button" class="btn btn-quiet btn-small" data-testid="chat-more-close" onClick={onClose}>{t.close}</button>
      </div>
      <div class="more-context" data-testid="more-context">
        <span>{t.contextUsed}</span>
        <span class="muted small" data-testid="more-context-line">{fill(t.contextLine, box)}</span>
        <span class="more-bar" aria-hidden="true"><span style={{ width: `${box.width}%` }} /></span>
      </div>
      <Switch id="more-memory" label={t.memory} hint={t.memoryHint} on={settings.memorySaveMode !== "off"}
        onChange={() => settingsStore().update({ memorySaveMode: settings.memorySaveMode === "off" ? "ask" : "off" }).catch(() => {})} />
      <AgentRow store={store} editing={editing} running={running} defaultId={settings.defaultModel?.model ?? null} onClose={onClose} />
      <Switch id="more-temporary" label={t.temporary} hint={t.temporaryHint} on={temporary}
        onChange={then(temporary ? startNewChat : startTemporaryChat)} />
      {canThink(model) && !editing ? (
        <Switch id="more-thinking" label={t.thinking} hint="" on={thinkingOf(model, settings)} disabled={running}
          onChange={() => {
            const now = settingsStore().settings.peek() ?? {};
            settingsStore().update(switchThinking(model, now, !thinkingOf(model, now))).catch(() => {});
          }} />
      ) : null}
      <div class="more-links">
        <button type="button" class="btn btn-secondary btn-small" data-testid="more-export" disabled={!threadId || !hasMessages}
          onClick={then(exportThread)}>{t.exportThread}</button>
        {!editing ? (
          <button type="button" class="btn btn-quiet btn-small" data-testid="more-preset"
            onClick={then(() => { presetPickerRequest.value += 1; })}>
            {t.preset}{chosenPreset.value ? <span class="muted small"> · {chosenPreset.value.name}</span> : null}
          </button>
        ) : null}
        {!temporary ? (
          <button type="button" class="btn btn-quiet btn-small more-link" data-testid="more-chat-settings"
            onClick={then(() => { chatSettingsRequest.value += 1; })}>
            <span>{st.toggle}</span>
            <span class="muted small">{t.chatSettingsHint}</span>
          </button>
        ) : null}
      </div>
    </Modal>
  );
}

// Agent mode for the next message; when the current model cannot run it,
// the way to one that can.
function AgentRow({ store, editing, running, defaultId, onClose }) {
  const t = st.more;
  const key = store.selectedModelKey.value;
  const compare = compareStore();
  const row = agentRow({
    modelKey: key, installed: store.installedModels.value, remote: isRemoteKey(key), defaultId,
    running, comparing: compare.on.value, editing: !!editing,
  });
  const armed = store.agent.armed.value && !row.issue;
  return (
    <div class="more-agent" data-testid="more-agent">
      <Switch id="more-agent-switch" label={t.agentMode} hint={row.issue ? issueText(row.issue, agentText) : t.agentHint} on={armed}
        disabled={row.disabled} onChange={() => store.agent.setArmed(!store.agent.armed.peek())} />
      {row.issue ? (
        row.target ? (
          <button type="button" class="btn btn-secondary btn-small" data-testid="more-agent-use"
            onClick={() => store.chooseModel(row.target.id)}>{switchLabel(displayName(row.target), agentText)}</button>
        ) : (
          <button type="button" class="btn btn-quiet btn-small" data-testid="more-agent-models"
            onClick={() => { onClose(); window.location.hash = "#/models"; }}>{t.openModels}</button>
        )
      ) : null}
    </div>
  );
}
