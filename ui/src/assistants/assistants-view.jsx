// The assistants view: the list of assistants beside the editor of one,
// with its live preview, and the question that guards unsaved changes.
import { OwnText } from "../components/own-text.jsx";
import { useEffect, useRef, useState } from "preact/hooks";
import { ChevronRight } from "lucide";
import { assistantsText as t } from "../strings/tables/assistants.js";
import { skillsText } from "../strings/tables/skills.js";
import { fill } from "../strings/language.js";
import { Button, EmptyState, Icon, Switch, TextArea, TextField } from "../components/controls.jsx";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import { call } from "../ipc/client.js";
import { displayName } from "../models/names.js";
import { hostOf } from "../servers/address-check.js";
import { createAssistantsStore } from "./assistants-store.js";
import { SkillsPanel } from "../skills/skills-panel.jsx";
import { toolTitle } from "../tools/tool-names.js";
import { EMOJI_PRESETS, EMOJI_MAX, NAME_MAX, avatarOf, metaLine, modelChoices, toolHint } from "./assistant-rules.js";
import { detailsOpeners, detailsSuppressed } from "../state/layout.js";
import "./assistants.css";

let store = null;
export function assistantsStore() {
  if (!store) store = createAssistantsStore({ call }, { texts: () => t });
  return store;
}

function UnsavedQuestion({ s }) {
  const keep = useRef(null);
  useEffect(() => { keep.current?.focus(); }, []);
  return (
    <div class="assistant-unsaved" role="alert" data-testid="assistant-unsaved">
      <p>{t.unsaved}</p>
      <div class="assistant-actions">
        <button type="button" class="btn btn-secondary" ref={keep} data-testid="assistant-keep-editing" onClick={() => s.keepEditing()}>{t.keepEditing}</button>
        <Button kind="danger" data-testid="assistant-discard" onClick={() => s.discard()}>{t.discard}</Button>
      </div>
    </div>
  );
}

function Field({ id, label, tip, hint, error, children }) {
  return (
    <div class="assistant-field" id={`${id}-row`}>
      <label for={id}>{label}{tip ? <span class="muted assistant-tip"> {tip}</span> : null}</label>
      {children}
      {hint ? <p class="muted assistant-hint" id={`${id}-hint`}>{hint}</p> : null}
      {error ? <p class="assistant-invalid" id={`${id}-error`} data-testid={`${id}-error`} role="alert">{error}</p> : null}
    </div>
  );
}

function ToolsCard({ s, draft }) {
  const tools = s.tools.value;
  const allowed = new Set(draft.toolsAllowed);
  const flip = (name, on) => s.patch({ toolsAllowed: on ? [...draft.toolsAllowed, name] : draft.toolsAllowed.filter((n) => n !== name) });
  return (
    <fieldset class="assistant-card" data-testid="assistant-tools">
      <legend>{t.tools}</legend>
      <p class="muted">{t.toolsHint}</p>
      {tools.length === 0 ? <p class="muted">{t.noTools}</p> : (
        <ul class="assistant-tools">
          {tools.map((tool) => (
            <li key={tool.name}>
              <Switch id={`as-tool-${tool.name}`} checked={allowed.has(tool.name)} label={toolTitle(tool)}
                describedBy={`as-tool-${tool.name}-hint`} onChange={(on) => flip(tool.name, on)} />
              <span>{toolTitle(tool)}</span>
              <span class="muted" id={`as-tool-${tool.name}-hint`}>{toolHint(tool, t)}</span>
            </li>
          ))}
        </ul>
      )}
      {tools.length > 0 && draft.toolsAllowed.length === 0 ? <p class="muted" data-testid="assistant-tools-off">{t.toolsOff}</p> : null}
    </fieldset>
  );
}

function ModelField({ s, draft }) {
  const { groups, options } = modelChoices({ models: s.models.value, servers: s.servers.value, stored: draft.modelId, nameOf: displayName, t });
  const option = (o) => <option key={o.value} value={o.value} disabled={o.disabled}>{o.label}</option>;
  let hint = t.modelHint;
  if (draft.modelId.startsWith("cloud:")) {
    const id = draft.modelId.slice("cloud:".length).split("/")[0];
    const server = s.servers.value.find((x) => x.id === id);
    hint = fill(t.serverModelHint, { host: (server && hostOf(server.baseUrl)) || t.yourServer });
  }
  return (
    <Field id="as-model" label={t.model} hint={hint}>
      <select id="as-model" class="control" value={draft.modelId} aria-describedby="as-model-hint"
        onChange={(e) => s.patch({ modelId: e.currentTarget.value })}>
        {groups ? groups.map((g) => <optgroup key={g.label} label={g.label}>{g.options.map(option)}</optgroup>) : options.map(option)}
      </select>
    </Field>
  );
}

function Editor({ s }) {
  const draft = s.draft.value;
  const errors = s.errors.value;
  const preview = s.preview.value;
  const [touched, setTouched] = useState({});
  const [asking, setAsking] = useState(false);
  const keepRef = useRef(null);
  useEffect(() => { setTouched({}); setAsking(false); }, [draft.id]);
  useEffect(() => { if (asking) keepRef.current?.focus(); }, [asking]);
  const touch = (key) => setTouched((x) => (x[key] ? x : { ...x, [key]: true }));
  const shown = (key) => (touched[key] ? errors[key] : undefined);
  const text = (key, id, extra = {}) => ({
    id, value: draft[key], ...extra,
    "aria-invalid": shown(key) ? "true" : undefined,
    "aria-describedby": shown(key) ? `${id}-error` : `${id}-hint`,
    onInput: (e) => { touch(key); s.patch({ [key]: e.currentTarget.value }); },
    onBlur: () => touch(key),
  });
  const isNew = draft.id === "";
  const title = isNew ? t.newAssistant : draft.name.trim() || t.unnamed;
  const invalid = Object.keys(errors).length > 0;
  const showProblems = () => setTouched({ name: true, temperature: true, topP: true, maxTokens: true });
  const saving = useSubmitAfterKeys(() => {
    showProblems();
    if (!invalid && s.dirty.value) s.save();
  }, { dimmed: invalid || !s.dirty.value, why: showProblems });
  const count = fill(preview.words === 1 ? t.countOne : t.countMany, { n: preview.words, t: preview.approxTokens });
  return (
    <form class="assistant-editor" data-testid="assistant-editor" aria-label={isNew ? t.newAssistant : fill(t.editLabel, { name: draft.name.trim() || t.unnamed })}
      onSubmit={saving.submit} noValidate>
      <div class="assistant-editor-head">
        <h2 data-testid="assistant-editor-title">{title}</h2>
        <Button small data-testid="assistant-back" onClick={() => s.guard(() => s.close())}>{t.backToList}</Button>
      </div>
      {s.pending.value ? <UnsavedQuestion s={s} /> : null}
      <Field id="as-name" label={t.name} error={shown("name")}>
        <TextField {...text("name", "as-name", { maxLength: NAME_MAX, autocomplete: "off" })} />
      </Field>
      <Field id="as-emoji" label={t.emoji} hint={t.emojiHint}>
        <TextField {...text("emoji", "as-emoji", { maxLength: EMOJI_MAX, autocomplete: "off" })} />
        <div class="assistant-chips">
          {EMOJI_PRESETS.map((e) => (
            <button type="button" key={e} class="chip" aria-pressed={draft.emoji === e ? "true" : "false"} onClick={() => s.patch({ emoji: e })}>{e}</button>
          ))}
        </div>
      </Field>
      <ModelField s={s} draft={draft} />
      <div class="assistant-switch-row" id="as-memory-row">
        <Switch id="as-memory" checked={draft.memory} label={t.memory} describedBy="as-memory-hint" onChange={(on) => s.patch({ memory: on })} />
        <div>
          <span>{t.memory}</span>
          <p class="muted assistant-hint" id="as-memory-hint">{t.memoryHint}</p>
        </div>
      </div>
      {draft.builtIn ? null : <ToolsCard s={s} draft={draft} />}
      <div class="assistant-prompt">
        <Field id="as-prompt" label={t.prompt} hint={t.promptHint}>
          <TextArea id="as-prompt" rows={8} value={draft.systemPrompt} aria-describedby="as-prompt-hint"
            onInput={(e) => s.patch({ systemPrompt: e.currentTarget.value })} />
          {s.pastWindow.value ? <p class="field-error" role="status" data-testid="assistant-prompt-past-window">{t.promptPastWindow}</p> : null}
        </Field>
        <aside class="assistant-reads-first" data-testid="assistant-preview" aria-live="polite">
          <h3>{t.previewTitle}</h3>
          <p class={preview.empty ? "muted" : "assistant-preview-text"} dir="auto">{preview.empty ? t.previewEmpty : preview.system}</p>
          {preview.memoryNote ? <p class="muted">{preview.memoryNote}</p> : null}
          <p class="muted" data-testid="assistant-preview-count">{count}</p>
        </aside>
      </div>
      <fieldset class="assistant-card">
        <legend>{t.sampling}</legend>
        <Field id="as-temp" label={t.temperature} tip={t.temperatureTip} hint={t.temperatureHint} error={shown("temperature")}>
          <TextField {...text("temperature", "as-temp", { inputMode: "decimal" })} />
        </Field>
        <Field id="as-topp" label={t.topP} tip={t.topPTip} hint={t.topPHint} error={shown("topP")}>
          <TextField {...text("topP", "as-topp", { inputMode: "decimal" })} />
        </Field>
        <Field id="as-max" label={t.maxTokens} hint={t.maxTokensHint} error={shown("maxTokens")}>
          <TextField {...text("maxTokens", "as-max", { inputMode: "numeric" })} />
        </Field>
      </fieldset>
      {s.editorError.value ? <p class="assistant-invalid" role="alert" data-testid="assistant-editor-error">{s.editorError.value}</p> : null}
      <div class="assistant-save-bar">
        <Button kind="primary" type="submit" data-testid="assistant-save" disabled={s.saving.value} {...saving.press}>
          {s.saving.value ? t.saving : isNew ? t.create : t.saveChanges}
        </Button>
        {isNew ? null : draft.builtIn ? <p class="muted" data-testid="assistant-builtin-note">{t.builtInProtected}</p> : asking ? (
          <div class="assistant-confirm" role="alert" data-testid="assistant-delete-confirm">
            <p>{fill(t.deleteQuestion, { name: draft.name.trim() || t.unnamed })}</p>
            <button type="button" class="btn btn-secondary" ref={keepRef} onClick={() => setAsking(false)}>{t.keepIt}</button>
            <Button kind="danger" data-testid="assistant-delete-yes" onClick={() => { setAsking(false); s.remove(draft.id); }}>{t.delete}</Button>
          </div>
        ) : <Button data-testid="assistant-delete" onClick={() => setAsking(true)}>{t.delete}</Button>}
      </div>
    </form>
  );
}

export function AssistantsView() {
  const s = assistantsStore();
  const [skills, setSkills] = useState(false);
  useEffect(() => {
    s.load();
    s.loadServers();
    s.loadTools();
    // A draft without changes closes with the view; one with changes waits for the next visit.
    return () => { if (!s.dirty.peek()) s.close(); s.keepEditing(); };
  }, []);
  const draft = s.draft.value;
  const list = s.list.value;
  const openId = draft ? draft.id : null;
  // The editor stands where the details panel would: "Details" opens it (the
  // first assistant, else a new one), and while it is open the panel is off.
  useEffect(() => {
    detailsOpeners.assistants = () => s.guard(() => (s.list.peek()[0] ? s.edit(s.list.peek()[0].id) : s.startNew()));
    return () => { delete detailsOpeners.assistants; detailsSuppressed.value = false; };
  }, []);
  useEffect(() => { detailsSuppressed.value = !!draft; }, [!!draft]);
  return (
    <section class="screen assistants-view" data-testid="view-assistants">
      <header class="assistants-head">
        <h1>{t.title}</h1>
        <p class="muted">{t.lead}</p>
        <div class="assistants-head-actions">
          <Button kind="quiet" data-testid="skills-open" aria-expanded={skills ? "true" : "false"} onClick={() => setSkills(!skills)}>{skillsText.open}</Button>
          <Button kind="primary" data-testid="assistant-new" onClick={() => s.guard(() => s.startNew())}>{t.newAssistant}</Button>
        </div>
      </header>
      {skills ? <SkillsPanel assistants={list} tools={s.tools.value} onClose={() => setSkills(false)} /> : null}
      {!draft && s.error.value ? (
        <div class="assistant-invalid" role="alert" data-testid="assistants-error">
          <p>{s.error.value}</p>
          {s.state.value === "failed" ? <Button small onClick={() => s.load()}>{t.tryAgain}</Button> : null}
        </div>
      ) : null}
      <div class="assistants-layout" data-editing={draft ? "yes" : "no"}>
        <nav class="assistants-list" aria-label={t.listLabel} data-testid="assistants-list">
          <h2>{t.listLabel}</h2>
          {s.state.value === "loading" && list.length === 0 ? <p class="muted">{t.loading}</p> : null}
          <ul>
            {list.map((a) => (
              <li key={a.id}>
                <button type="button" class="assistant-row" data-testid={`assistant-row-${a.id}`} aria-current={openId === a.id ? "true" : undefined}
                  onClick={() => { if (openId !== a.id) s.guard(() => s.edit(a.id)); }}>
                  <span class="assistant-avatar" aria-hidden="true">{avatarOf(a)}</span>
                  <span class="assistant-row-text">
                    <span class="assistant-row-name"><OwnText text={a.name} cut /></span>
                    <span class="muted">{metaLine(a, t)}</span>
                  </span>
                  <span class="assistant-pill">{t.edit}</span>
                  <Icon node={ChevronRight} size={16} />
                </button>
              </li>
            ))}
          </ul>
        </nav>
        {draft ? <Editor s={s} /> : s.state.value === "ready" && list.length === 0 ? (
          <EmptyState testid="assistants-empty" title={t.emptyTitle} body={t.emptyBody}
            primary={{ label: t.emptyAction, onClick: () => s.startNew() }} />
        ) : null}
      </div>
    </section>
  );
}
