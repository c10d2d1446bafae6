// The model pill in the composer: the chat's model, whether it is loaded,
// and a sheet to choose another of this device's models.
import { useRef, useState } from "preact/hooks";
import { chatBarText as t } from "../strings/tables.js";
import { fill } from "../strings/language.js";
import { engineState } from "../state/engine.js";
import { settingsStore } from "../state/settings.js";
import { localOptions, modelState, shortName } from "./model-options.js";

export function ModelPill({ store }) {
  const [open, setOpen] = useState(false);
  const pill = useRef(null);
  const key = store.selectedModelKey.value;
  const defaultId = settingsStore().settings.value?.defaultModel?.model ?? null;
  const models = store.usableModels.value;
  const defaultName = models.find((m) => m.id === defaultId)?.name ?? null;
  const rows = localOptions(models, t, { defaultId, defaultName });
  const effective = key || defaultId || "";
  const state = modelState(effective, engineState.value);
  const chosen = rows.find((r) => r.value === key) ?? rows[0];
  const name = shortName(key ? chosen.label : defaultName ?? chosen.label);
  const deferred = store.deferredModelSwitch?.value;
  const close = () => {
    setOpen(false);
    pill.current?.focus();
  };
  const choose = (row) => {
    if (row.disabled) return;
    close();
    if (row.value !== key) store.chooseModel(row.value);
  };
  return (
    <div class="model-pill-wrap">
      <button type="button" ref={pill} class="model-pill" role="combobox" aria-label={t.model} aria-expanded={open ? "true" : "false"}
        aria-controls="model-sheet" data-testid="composer-model" data-state={state}
        title={deferred ? fill(t.answersNext, { name }) : chosen.label}
        onClick={() => setOpen(!open)}
        onKeyDown={(e) => { if (e.key === "Escape" && open) { e.preventDefault(); e.stopPropagation(); close(); } }}>
        {state !== "none" ? <span class={`chip-dot chip-dot-${state === "loaded" ? "ready" : "warn"}`} aria-hidden="true" /> : null}
        {state !== "none" ? <span class="sr-only">{state === "loaded" ? t.loaded : t.notLoaded}</span> : null}
        <span class="model-pill-state" data-testid="composer-model-state">{state === "loaded" ? t.loaded : state === "notLoaded" ? t.notLoaded : ""}</span>
        <span> {name}</span>
      </button>
      {open ? (
        <div id="model-sheet" class="model-sheet" data-testid="model-sheet" role="dialog" aria-label={t.chooseModel}
          onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(); } }}>
          <header><strong>{t.chooseModel}</strong> <a href="#/models" onClick={() => setOpen(false)}>{t.manageModels}</a>
            <button type="button" class="btn btn-quiet btn-small" onClick={close}>{t.close}</button></header>
          <ul role="listbox" aria-label={t.chooseModel}>
            {rows.map((row) => (
              <li role="option" aria-selected={row.value === key ? "true" : "false"} aria-disabled={row.disabled ? "true" : undefined}
                tabIndex={row.disabled ? -1 : 0} data-testid="model-row"
                onClick={() => choose(row)} onKeyDown={(e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); choose(row); } }}>
                {row.label}{row.meta ? <span class="muted">{row.meta}</span> : null}{row.value === key ? " ✓" : ""}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}
