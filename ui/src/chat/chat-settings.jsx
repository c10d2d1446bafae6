// The chat settings sheet under the chat bar's toggle: the chat's own
// temperature, top P and longest answer, kept in the thread's params.
import { useEffect, useRef, useState } from "preact/hooks";
import { chatSettingsText as t } from "../strings/tables/chat-settings.js";
import { fill } from "../strings/language.js";
import { call } from "../ipc/client.js";
import { errorText } from "../ipc/errors.js";
import { threadStore } from "./chat-app.js";
import { FIELDS, cloudHostOf, hasOwnSettings, paramsOf, validate, valuesOf } from "./chat-settings.js";
import { compareServers } from "./compare-options.js";
import { LEVELS, chooseEffort, effortOf, hasEffort } from "./effort.js";
import { settingsStore } from "../state/settings.js";
import { chatBarText } from "../strings/tables/chat-bar.js";
import { modelNameOf } from "./model-options.js";
import { assistantOf, defaultLabel } from "./assistant-defaults.js";
import { keepTypingFocus, useAfterKeys } from "./key-settle.js";
import { dimmedProps } from "../components/dimmed.js";

// The thinking effort of the chat's model, written as it is chosen.
function EffortRow({ store }) {
  const settings = settingsStore().settings.value ?? {};
  const key = store.selectedModelKey.value || settings.defaultModel?.model || store.defaultModelId.value?.model || "";
  const model = store.usableModels.value.find((m) => m.id === key) ?? null;
  if (!hasEffort(model)) return null;
  const name = modelNameOf(model.id, [store.usableModels.peek(), store.installedModels.peek()], chatBarText);
  return (
    <div class="chat-setting-row">
      <label for="chat-setting-effort">{t.effort}</label>
      <p class="muted small">{fill(t.effortHint, { model: name })}</p>
      <select id="chat-setting-effort" data-testid="chat-setting-effort" value={effortOf(model, settings)}
        onChange={(e) => settingsStore().update(chooseEffort(model, settingsStore().settings.peek() ?? {}, e.currentTarget.value)).catch(() => {})}>
        {LEVELS.map((l) => <option value={l}>{chatBarText.levels[l]}</option>)}
      </select>
    </div>
  );
}

const choiceLabel = (f, i, v) => (f.key === "maxTokens" ? fill(t.tokens, { n: v }) : t.choices[f.key][i]);

function Row({ f, value, error, onInput, assistant, fallback }) {
  const id = `chat-setting-${f.key}`;
  const known = f.choices.map(String);
  const number = value === "" ? f.slider.empty : Math.min(f.slider.max, Math.max(f.slider.min, Number(value) || 0));
  return (
    <div class="chat-setting-row">
      <label for={id}>{t.labels[f.key]} <span class="badge" data-testid={`chat-setting-badge-${f.key}`}>{value || fallback}</span></label>
      <p class="muted small">{t.hints[f.key]} {assistant ? t.emptyAssistant : t.emptyModel}</p>
      <div class="chat-setting-inputs">
        <input id={id} type="text" inputMode="decimal" data-testid={id} value={value} aria-invalid={error ? "true" : "false"}
          aria-describedby={error ? `${id}-error` : undefined} onInput={(e) => onInput(e.currentTarget.value)} />
        <select aria-label={t.labels[f.key]} value={known.includes(value) ? value : value === "" ? "" : "typed"}
          onChange={(e) => { if (e.currentTarget.value !== "typed") onInput(e.currentTarget.value); }}>
          <option value="">{fallback}</option>
          {f.choices.map((v, i) => <option value={String(v)}>{choiceLabel(f, i, v)}</option>)}
          {value !== "" && !known.includes(value) ? <option value="typed">{f.key === "maxTokens" ? fill(t.tokens, { n: value }) : value}</option> : null}
        </select>
        <input type="range" aria-label={t.labels[f.key]} min={f.slider.min} max={f.slider.max} step={f.slider.step} value={number}
          onInput={(e) => onInput(e.currentTarget.value)} />
      </div>
      {error ? <p class="field-error" id={`${id}-error`} role="alert" data-testid={`${id}-error`}>{t.errors[f.key]}</p> : null}
    </div>
  );
}

export function ChatSettings({ store, threadId, toggle, onClose, onNotice }) {
  const threads = threadStore();
  const thread = threads.threads.value.find((x) => x.id === threadId) ?? threads.knownThread(threadId);
  const kept = threadId ? null : store.pendingParams.value;
  const [values, setValues] = useState(() => valuesOf(threadId ? thread?.params : kept));
  const [errors, setErrors] = useState({});
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState("");
  const sheet = useRef(null);
  const defaults = assistantOf(store.assistants.value, { assistantId: store.selectedAssistantId.value });
  const assistant = !!defaults;
  useEffect(() => {
    sheet.current?.querySelector("#chat-setting-effort, input")?.focus();
    const outside = (e) => {
      if (sheet.current && !sheet.current.contains(e.target) && !toggle.current?.contains(e.target)) onClose();
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, []);
  const set = (key, text) => {
    const next = { ...values, [key]: text };
    setValues(next);
    setErrors(validate(next));
  };
  const send = async (params, action) => {
    if (!threadId) {
      // Kept for the first message, which creates the chat.
      store.pendingParams.value = hasOwnSettings(params) ? params : null;
      onNotice(hasOwnSettings(params) ? t.savedFirst : t.followsNow);
      onClose();
      return;
    }
    setSaving(true);
    setProblem("");
    try {
      threads.patchThread(await call("chat_thread_update", { id: threadId, params }));
      onNotice(hasOwnSettings(params) ? t.saved : t.followsNow);
      onClose();
    } catch (error) {
      const reason = error?.kind === "unknown_thread" ? t.noThread : errorText(error);
      setProblem(fill(t.failed, { action, reason }));
    } finally {
      setSaving(false);
    }
  };
  const save = () => {
    const found = validate(values);
    setErrors(found);
    if (Object.keys(found).length) return;
    send(paramsOf(values), t.actionSaved);
  };
  // Errors are judged as the page last drew them; Save with one shows it.
  const saveByPress = useAfterKeys(save, { dimmed: Object.keys(errors).length > 0, why: save });
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== "Tab") return;
    const all = [...sheet.current.querySelectorAll("input:not([disabled]), select:not([disabled]), button:not([disabled]):not([aria-disabled=true])")];
    const at = all.indexOf(document.activeElement);
    e.preventDefault();
    all[(at + (e.shiftKey ? -1 : 1) + all.length) % all.length]?.focus();
  };
  const invalid = Object.keys(errors).length > 0;
  const own = hasOwnSettings(threadId ? thread?.params : kept);
  const host = cloudHostOf(store.selectedModelKey.value, compareServers.value);
  return (
    <div class="chat-settings" role="dialog" aria-labelledby="chat-settings-title" data-testid="chat-settings" ref={sheet} onKeyDown={onKey}>
      <h2 id="chat-settings-title">{t.title}</h2>
      <p class="muted small">{t.intro}</p>
      <p class="small" data-testid="chat-settings-status">{own ? t.ownSettings : assistant ? t.followsAssistant : t.followsModel}</p>
      <EffortRow store={store} />
      {FIELDS.map((f) => <Row f={f} value={values[f.key]} error={errors[f.key]} onInput={(v) => set(f.key, v)} assistant={assistant} fallback={defaultLabel(defaults, f.key, t)} />)}
      {host ? <p class="muted small" data-testid="chat-settings-cloud">{fill(t.cloudLine, { host })}</p> : null}
      {problem ? <p class="field-error" role="alert" data-testid="chat-settings-problem">{problem}</p> : null}
      <div class="card-actions">
        <button type="button" class="btn btn-quiet btn-small" data-testid="chat-settings-reset" disabled={!own || saving}
          title={own ? undefined : t.resetTip} onClick={() => send({}, t.actionReset)}>{assistant ? t.resetAssistant : t.resetModel}</button>
        <button type="button" class="btn btn-secondary btn-small" onClick={onClose}>{t.cancel}</button>
        <button type="button" class="btn btn-primary btn-small" data-testid="chat-settings-save" disabled={saving} {...dimmedProps(invalid)}
          title={invalid ? t.fixFirst : undefined} onClick={saveByPress} onMouseDown={keepTypingFocus}>{saving ? t.saving : t.save}</button>
      </div>
    </div>
  );
}
