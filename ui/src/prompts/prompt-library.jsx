// The prompt library: the person's saved prompts (add, edit, duplicate,
// delete, use) and the starter templates (use, customise, save a copy).
import { useEffect, useRef, useState } from "preact/hooks";
import { promptsText as t } from "../strings/tables/prompts.js";
import { fill } from "../strings/language.js";
import { Modal } from "../components/modal.jsx";
import { Button } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys, useSubmitAfterKeys } from "../chat/key-settle.js";
import { promptsStore } from "./prompts.js";
import { CATEGORIES, FILTERS, NAME_MAX, categoryOf, copyName, matchesFilter, templates, validate, nameTaken } from "./prompt-rules.js";
import "./prompts.css";

const focusLater = (selector) => requestAnimationFrame(() => document.querySelector(selector)?.focus());

function Toolbar({ tab, query, setQuery, category, setCategory }) {
  const filters = tab === "templates" ? FILTERS.filter((f) => f !== "custom") : FILTERS;
  const shown = tab === "templates" && category === "custom" ? "all" : category;
  return (
    <div class="qp-toolbar">
      <label class="qp-search">
        <input class="control" type="search" data-testid="qp-search" aria-label={t.search} placeholder={t.searchPlaceholder} value={query}
          dir="auto" onInput={(e) => setQuery(e.currentTarget.value)} />
      </label>
      {query ? <Button small kind="quiet" onClick={() => setQuery("")}>{t.clearSearch}</Button> : null}
      <div class="qp-pills">
        {filters.map((f) => (
          <button type="button" key={f} class="chip" data-testid={`qp-cat-${f}`} aria-pressed={shown === f ? "true" : "false"}
            onClick={() => setCategory(f)}>{t.categories[f]}</button>
        ))}
      </div>
    </div>
  );
}

function PromptForm({ form, setForm, onSubmit, onCancel, onUse, onDuplicate }) {
  const store = promptsStore();
  const nameRef = useRef(null);
  useEffect(() => { nameRef.current?.focus(); }, [form.id, form.focusKey]);
  const check = (next) => validate({ id: next.id, name: next.name, text: next.text }, store.list.peek(), t);
  const set = (fields, now = false) => {
    const next = { ...form, ...fields };
    if (now) next.checked = true;
    next.error = next.checked ? check(next) : null;
    setForm(next);
  };
  const nameInput = (e) => {
    const paste = e.inputType === "insertFromPaste";
    let value = e.currentTarget.value;
    if (!paste && [...value].length > NAME_MAX) {
      value = [...value].slice(0, NAME_MAX).join("");
      e.currentTarget.value = value;
    }
    set({ name: value }, paste);
  };
  // Each button takes the name and text with every key typed before it.
  const saving = useSubmitAfterKeys(() => onSubmit());
  const useByPress = useAfterKeys(() => onUse());
  const duplicateByPress = useAfterKeys(() => onDuplicate());
  const error = form.error;
  const edit = form.mode === "edit";
  return (
    <form class="qp-form" data-testid="qp-form" noValidate onSubmit={saving.submit}>
      <label for="qp-name">{t.name}</label>
      <input id="qp-name" ref={nameRef} class="control" value={form.name} dir="auto" autocomplete="off" data-testid="qp-name"
        aria-invalid={error?.field === "name" ? "true" : undefined} onInput={nameInput} />
      <label for="qp-category">{t.category}</label>
      <select id="qp-category" class="control" value={form.category} onChange={(e) => set({ category: e.currentTarget.value })}>
        {CATEGORIES.map((c) => <option key={c} value={c}>{t.categories[c]}</option>)}
      </select>
      <label for="qp-text">{t.text}</label>
      <textarea id="qp-text" class="control" rows={4} value={form.text} dir="auto" data-testid="qp-text"
        aria-invalid={error?.field === "text" ? "true" : undefined}
        onInput={(e) => set({ text: e.currentTarget.value }, e.inputType === "insertFromPaste")} />
      {error ? <p class="qp-error" role="alert" data-testid="qp-form-error">{error.message}</p> : null}
      <div class="qp-actions">
        <Button kind="primary" type="submit" data-testid="qp-submit" {...saving.press}>{edit ? t.saveChanges : t.addPrompt}</Button>
        {edit ? <Button data-testid="qp-use-form" onClick={useByPress} onMouseDown={keepTypingFocus}>{t.useNow}</Button> : null}
        {edit ? <Button data-testid="qp-duplicate" onClick={duplicateByPress} onMouseDown={keepTypingFocus}>{t.duplicate}</Button> : null}
        <Button kind="quiet" data-testid="qp-form-cancel" onClick={onCancel}>{edit ? t.cancelEdit : t.cancel}</Button>
      </div>
    </form>
  );
}

function DeleteQuestion({ prompt, onKeep, onDelete }) {
  const keep = useRef(null);
  useEffect(() => { keep.current?.focus(); }, []);
  return (
    <div class="qp-confirm" role="alertdialog" aria-label={fill(t.deleteQuestion, { name: prompt.name })} data-testid="qp-delete-question"
      onKeyDown={(e) => {
        if (e.key === "Tab") {
          e.preventDefault();
          const buttons = [...e.currentTarget.querySelectorAll("button")];
          const at = buttons.indexOf(document.activeElement);
          buttons[(at + (e.shiftKey ? buttons.length - 1 : 1)) % buttons.length]?.focus();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          onKeep();
        }
      }}>
      <p>{fill(t.deleteQuestion, { name: prompt.name })}</p>
      <button type="button" class="btn btn-secondary btn-small" ref={keep} onClick={onKeep}>{t.keep}</button>
      <Button small kind="danger" data-testid="qp-delete-yes" onClick={onDelete}>{t.delete}</Button>
    </div>
  );
}

export function PromptLibrary({ onClose, onUse }) {
  const store = promptsStore();
  store.ensure();
  const [tab, setTab] = useState("saved");
  const [query, setQuery] = useState("");
  const [category, setCategory] = useState("all");
  const [form, setForm] = useState(null);
  const [asking, setAsking] = useState(null);
  const [savedHere, setSavedHere] = useState(() => new Set());
  const dialog = useRef(null);
  useEffect(() => { dialog.current?.focus(); }, []);
  const list = store.list.value;

  const use = (p) => {
    setAsking(null);
    onUse({ id: p.id, name: p.name, text: p.text, category: p.category ?? categoryOf(p) });
    onClose();
  };
  const openAdd = (prefill = null) => {
    setTab("saved");
    const name = prefill ? (nameTaken(store.list.peek(), prefill.name) ? copyName(prefill.name, store.list.peek(), t) : prefill.name) : "";
    setForm({ mode: "add", id: null, name, text: prefill?.text ?? "", category: prefill?.category ?? "custom", checked: false, error: null, focusKey: Date.now() });
  };
  const openEdit = (p) => setForm({ mode: "edit", id: p.id, name: p.name, text: p.text, category: categoryOf(p), checked: false, error: null, focusKey: Date.now() });
  const submit = () => {
    const fields = { name: form.name, text: form.text, category: form.category };
    const done = form.mode === "edit" ? store.update(form.id, fields) : store.add(fields);
    if (done.error) {
      setForm({ ...form, checked: true, error: done.error });
      return;
    }
    setForm(null);
    focusLater(`[data-testid=qp-row][data-id="${CSS.escape(done.id)}"] [data-testid=qp-edit]`);
  };
  const duplicate = () => {
    const done = store.duplicate({ name: form.name, text: form.text, category: form.category });
    if (done.error) {
      setForm({ ...form, checked: true, error: done.error });
      return;
    }
    const copy = store.list.peek().find((p) => p.id === done.id);
    openEdit(copy);
  };
  const remove = (p) => {
    const at = list.findIndex((x) => x.id === p.id);
    const after = list[at + 1] ?? list[at - 1] ?? null;
    setAsking(null);
    store.remove(p.id);
    if (form?.id === p.id) setForm(null);
    focusLater(after ? `[data-testid=qp-row][data-id="${CSS.escape(after.id)}"] [data-testid=qp-edit]` : "[data-testid=qp-new-prompt]");
  };
  const keepKey = (e) => {
    if (e.key === "Escape" && asking) {
      e.preventDefault();
      e.stopPropagation();
      setAsking(null);
      return true;
    }
    return false;
  };
  const filter = { category: tab === "templates" && category === "custom" ? "all" : category, query };
  const shownSaved = list.filter((p) => matchesFilter(p, filter, t));
  const allTemplates = templates(t);
  const shownTemplates = allTemplates.filter((x) => matchesFilter(x, filter, t));
  const askingPrompt = asking ? list.find((p) => p.id === asking) : null;

  return (
    <Modal labelledBy="qp-title" onClose={onClose} keepKey={keepKey} testId="qp-manage-dialog" dialogRef={dialog} tabIndex={-1} class="modal-card qp-dialog">
      <header class="qp-head">
        <div>
          <h2 id="qp-title">{t.title}</h2>
          <p class="muted">{t.note}</p>
        </div>
        {tab === "saved" && !form ? <Button kind="primary" small data-testid="qp-new-prompt" onClick={() => openAdd()}>{t.newPrompt}</Button> : null}
        <Button small kind="quiet" data-testid="qp-close" onClick={onClose}>{t.close}</Button>
      </header>
      {store.couldNotSave.value ? <p class="qp-error" role="alert" data-testid="qp-not-saved">{t.notSaved}</p> : null}
      <div class="qp-tabs" role="tablist">
        <button type="button" role="tab" data-testid="qp-tab-saved" aria-selected={tab === "saved" ? "true" : "false"} onClick={() => setTab("saved")}>{t.tabSaved}</button>
        <button type="button" role="tab" data-testid="qp-tab-templates" aria-selected={tab === "templates" ? "true" : "false"}
          onClick={() => { setTab("templates"); setAsking(null); }}>{t.tabTemplates}</button>
      </div>
      <Toolbar tab={tab} query={query} setQuery={setQuery} category={category} setCategory={setCategory} />
      {tab === "saved" ? (
        <div class="qp-panel" role="tabpanel">
          {form ? <PromptForm form={form} setForm={setForm} onSubmit={submit} onCancel={() => setForm(null)} onDuplicate={duplicate}
            onUse={() => use({ id: form.id, name: form.name.trim(), text: form.text.trim(), category: form.category })} /> : null}
          {list.length === 0 ? <p class="muted" data-testid="qp-nothing">{t.nothingSaved}</p>
            : shownSaved.length === 0 ? <p class="muted" data-testid="qp-no-match">{t.noMatch}</p> : (
              <ul class="qp-rows" aria-label={fill(t.savedList, { count: shownSaved.length })}>
                {shownSaved.map((p) => (
                  <li key={p.id} class="qp-row" data-testid="qp-row" data-id={p.id}>
                    <div class="qp-row-main" role="button" tabIndex={0} aria-label={fill(t.useNamed, { name: p.name })} onClick={() => use(p)}
                      onKeyDown={(e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); use(p); } }}>
                      <bdi class="qp-row-name">{p.name}</bdi>
                      <span class="qp-badge">{t.categories[categoryOf(p)]}</span>
                      <span class="muted qp-row-text" dir="auto">{p.text}</span>
                    </div>
                    <Button small data-testid="qp-edit" aria-label={fill(t.editNamed, { name: p.name })} onClick={() => openEdit(p)}>{t.edit}</Button>
                    <Button small kind="danger" data-testid="qp-delete" aria-label={fill(t.deleteNamed, { name: p.name })} onClick={() => setAsking(p.id)}>{t.delete}</Button>
                    {askingPrompt?.id === p.id ? <DeleteQuestion prompt={p} onKeep={() => setAsking(null)} onDelete={() => remove(p)} /> : null}
                  </li>
                ))}
              </ul>
            )}
          {!form ? <div class="qp-actions qp-foot"><Button data-testid="qp-done" onClick={onClose}>{t.done}</Button></div> : null}
        </div>
      ) : (
        <div class="qp-panel" role="tabpanel" data-testid="qp-templates-panel">
          <p class="muted">{t.templatesLead}</p>
          {shownTemplates.length === 0 ? <p class="muted">{t.noTemplates}</p> : (
            <ul class="qp-cards">
              {shownTemplates.map((x) => {
                const saved = savedHere.has(x.id) || nameTaken(list, x.name);
                return (
                  <li key={x.id} class="qp-card" data-testid="qp-template-card" data-id={x.id}>
                    <div class="qp-card-head">
                      <span class="qp-row-name">{x.name}</span>
                      <span class="qp-badge">{t.categories[x.category]}</span>
                      {saved ? <span class="qp-badge qp-saved" data-testid="qp-template-saved">{t.saved}</span> : null}
                    </div>
                    <p class="muted">{x.description}</p>
                    <pre class="qp-card-text" dir="auto">{x.text}</pre>
                    <div class="qp-actions">
                      <Button small kind="primary" onClick={() => use(x)}>{t.useNow}</Button>
                      <Button small data-testid="qp-customize" onClick={() => openAdd(x)}>{t.customize}</Button>
                      <Button small data-testid="qp-save-copy" onClick={() => {
                        const done = store.saveTemplate(x);
                        if (done.ok) setSavedHere(new Set([...savedHere, x.id]));
                      }}>{t.saveCopy}</Button>
                    </div>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
    </Modal>
  );
}
