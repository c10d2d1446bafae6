// The skills panel of the assistants view: the saved skills with their
// assistant and tools, one form to add or edit a skill, and the question
// before a delete.
import { useEffect, useRef, useState } from "preact/hooks";
import { skillsText as t } from "../strings/tables/skills.js";
import { Button, Switch, TextArea } from "../components/controls.jsx";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import { call } from "../ipc/client.js";
import { createSkillsStore, skillMeta, toolLabel } from "./skills-store.js";
import "./skills.css";

export const SKILL_NAME_MAX = 60;

let store = null;
export function skillsStore() {
  if (!store) store = createSkillsStore({ call }, { texts: () => t });
  return store;
}

function SkillForm({ s, assistants, tools }) {
  const f = s.form.value;
  const name = useRef(null);
  useEffect(() => { name.current?.focus(); }, [f.id]);
  const saving = useSubmitAfterKeys(() => s.save(), { dimmed: !s.canSave.value && !s.saving.value });
  return (
    <form class="skill-form" data-testid="skill-form" onSubmit={saving.submit} noValidate>
      <div class="skill-field">
        <label for="skill-assistant">{t.assistant}</label>
        <select id="skill-assistant" class="control" value={f.assistantId} aria-describedby="skill-assistant-hint"
          onChange={(e) => s.patch({ assistantId: e.currentTarget.value })}>
          {assistants.map((a) => <option key={a.id} value={a.id}>{a.name}</option>)}
        </select>
        <p class="muted skill-hint" id="skill-assistant-hint">{t.assistantHint}</p>
      </div>
      <div class="skill-field">
        <label for="skill-name">{t.name}</label>
        <input class="control" id="skill-name" ref={name} value={f.name} maxLength={SKILL_NAME_MAX} placeholder={t.namePlaceholder} autocomplete="off"
          dir="auto" onInput={(e) => s.patch({ name: e.currentTarget.value })} />
      </div>
      <div class="skill-field">
        <label for="skill-instructions">{t.instructions}</label>
        <TextArea id="skill-instructions" rows={6} value={f.instructions} maxLength={s.maxInstructionsChars.value} dir="auto"
          aria-describedby="skill-instructions-hint" onInput={(e) => s.patch({ instructions: e.currentTarget.value })} />
        <p class="muted skill-hint" id="skill-instructions-hint">{t.instructionsHint}</p>
      </div>
      <fieldset class="skill-tools">
        <legend>{t.tools}</legend>
        <p class="muted skill-hint">{t.toolsHint}</p>
        <ul>
          {tools.map((tool) => (
            <li key={tool.name}>
              <Switch id={`skill-tool-${tool.name}`} checked={f.tools.includes(tool.name)} label={toolLabel(tool, tool.name)}
                onChange={(on) => s.flipTool(tool.name, on)} />
              <span>{toolLabel(tool, tool.name)}</span>
            </li>
          ))}
        </ul>
      </fieldset>
      {s.error.value ? <p class="skills-invalid" role="alert" data-testid="skills-error">{s.error.value}</p> : null}
      <div class="skill-actions">
        <Button kind="primary" type="submit" data-testid="skill-save" disabled={s.saving.value} {...saving.press}>{s.saving.value ? t.saving : t.save}</Button>
        <Button data-testid="skill-form-cancel" onClick={() => s.cancel()}>{t.cancel}</Button>
      </div>
    </form>
  );
}

function SkillRow({ s, skill, assistants, tools }) {
  const [asking, setAsking] = useState(false);
  const keep = useRef(null);
  useEffect(() => { if (asking) keep.current?.focus(); }, [asking]);
  const busy = s.busyId.value === skill.id;
  return (
    <li class="skill-row" data-testid={`skill-${skill.id}`}>
      <div class="skill-row-text">
        <bdi class="skill-row-name">{skill.name}</bdi>
        <span class="muted" dir="auto">{skillMeta(skill, assistants, tools)}</span>
      </div>
      {asking ? (
        <div class="skill-confirm" role="alert">
          <p>{t.deleteQuestion}</p>
          <button type="button" class="btn btn-secondary btn-small" ref={keep} onClick={() => setAsking(false)}>{t.cancel}</button>
          <Button kind="danger" small data-testid="skill-delete-yes" disabled={busy}
            onClick={() => { setAsking(false); s.remove(skill.id); }}>{t.delete}</Button>
        </div>
      ) : (
        <div class="skill-actions">
          <Button small data-testid="skill-edit" disabled={busy} onClick={() => s.edit(skill.id)}>{t.edit}</Button>
          <Button small kind="danger" data-testid="skill-delete" disabled={busy} onClick={() => setAsking(true)}>{t.deleteSkill}</Button>
        </div>
      )}
    </li>
  );
}

export function SkillsPanel({ assistants, tools, onClose }) {
  const s = skillsStore();
  useEffect(() => { s.load(); return () => s.cancel(); }, []);
  const list = s.skills.value;
  const neverLoaded = !s.loadedOnce.value;
  return (
    <section class="skills-panel" data-testid="skills-panel" aria-labelledby="skills-title">
      <header class="skills-head">
        <h2 id="skills-title">{t.title}</h2>
        <p class="muted">{t.lead}</p>
        <div class="skill-actions">
          <Button data-testid="skills-close" onClick={onClose}>{t.cancel}</Button>
          <Button kind="primary" data-testid="skill-new" disabled={!!s.form.value || s.atLimit.value || neverLoaded}
            onClick={() => s.startNew(assistants)}>{t.newSkill}</Button>
        </div>
      </header>
      {neverLoaded && s.state.value === "failed" ? (
        <div class="skills-invalid" role="alert" data-testid="skills-load-failed">
          <p>{t.loadFailed}</p>
          <Button small onClick={() => s.load()}>{t.tryAgain}</Button>
        </div>
      ) : null}
      {s.error.value && !s.form.value ? <p class="skills-invalid" role="alert" data-testid="skills-error">{s.error.value}</p> : null}
      {s.atLimit.value ? <p class="muted" data-testid="skills-at-limit">{t.atLimit}</p> : null}
      {s.form.value ? <SkillForm s={s} assistants={assistants} tools={tools} /> : null}
      {s.loadedOnce.value && list.length === 0 ? <p class="muted" data-testid="skills-empty">{t.empty}</p> : null}
      <ul class="skills-list">
        {list.map((skill) => <SkillRow key={skill.id} s={s} skill={skill} assistants={assistants} tools={tools} />)}
      </ul>
    </section>
  );
}
