// The two boxes a library row shows about loading: the memory preflight's
// question and the failed load. The settings page shows the question too,
// without its buttons.
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { modelSettingsText } from "../strings/tables/model-settings.js";
import { fill } from "../strings/language.js";
import { Button } from "../components/controls.jsx";
import { engineBusy, loadFailure, loadConfirmation, loadEngine, clearConfirmation } from "../state/engine.js";
import { modelsClient } from "../ipc/client.js";
import { displayName } from "./names.js";
import { tightBox, failureBox } from "./load-boxes.js";
import { modelsStore } from "./stores.js";
import { useEffect, useRef } from "preact/hooks";

// The box goes away with any answer; the focus goes back to the row's Use
// button rather than to the page.
const focusUse = (id) => requestAnimationFrame(() =>
  document.querySelector(`[data-testid="library-row"][data-model="${CSS.escape(id)}"] [data-testid="library-use"]`)?.focus());

// The memory preflight's question for this row: the person loads the
// suggested smaller model, loads this one anyway, or lets it be.
export function TightLoadBox({ model, buttons = true }) {
  const store = modelsStore();
  const box = tightBox(loadConfirmation.value, model.id, store.needsLoadFor.value);
  const root = useRef(null);
  const shown = !!box;
  // The question takes the focus on the answer that changes nothing.
  useEffect(() => { if (shown && buttons) root.current?.querySelector("[data-testid=tight-load-cancel]")?.focus(); }, [shown, buttons]);
  if (!box) return null;
  const name = displayName(model);
  return (
    <div ref={root} class="load-box" role="alert" data-testid="tight-load">
      <p data-testid="tight-load-message">{box.message}</p>
      {box.needsLoad ? <p>{modelSettingsText.needsLoad}</p> : null}
      <p class="muted">{t.tightHard}</p>
      {buttons ? (
        <div class="load-box-actions">
          {box.suggestion ? (
            <Button small data-testid="tight-load-switch" disabled={engineBusy.value}
              onClick={() => { focusUse(model.id); loadEngine(modelsClient, box.suggestion.modelId); }}>{fill(t.switchTo, { name: store.model(box.suggestion.modelId) ? store.nameFor(box.suggestion.modelId) : box.suggestion.name })}</Button>
          ) : null}
          <Button small kind="primary" data-testid="tight-load-anyway" aria-label={fill(t.loadAnywayName, { name })} disabled={engineBusy.value}
            onClick={() => { focusUse(model.id); loadEngine(modelsClient, model.id, true); }}>{t.loadAnyway}</Button>
          <Button small kind="quiet" data-testid="tight-load-cancel"
            onClick={() => { clearConfirmation(); focusUse(model.id); }}>{t.cancel}</Button>
        </div>
      ) : null}
    </div>
  );
}

export function LoadFailureBox({ model }) {
  const store = modelsStore();
  const name = displayName(model);
  const box = failureBox(loadFailure.value, model.id, name, t, (id) => store.nameFor(id));
  if (!box) return null;
  const open = store.failureDetailsFor.value === model.id;
  return (
    <div class="load-box row-error" role="alert" data-testid="load-failure">
      <p data-testid="load-failure-text">{box.text}</p>
      {box.details ? (
        <>
          <Button small kind="quiet" aria-expanded={open ? "true" : "false"} data-testid="load-failure-details"
            onClick={() => { store.failureDetailsFor.value = open ? null : model.id; }}>{t.details}</Button>
          {open ? <pre class="load-details" data-testid="load-failure-raw">{box.details}</pre> : null}
        </>
      ) : null}
    </div>
  );
}

