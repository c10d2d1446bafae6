// A model's settings page: a full-page dialog over the screen that opened
// it (the Models library or the engine settings), with its recorded speed
// tests and the speed-test dialog. Escape closes it unless the dialog is
// open; the focus goes back where it was.
import { effect } from "@preact/signals";
import { modelSettingsText as t } from "../strings/tables/model-settings.js";
import { navigations, route } from "../shell/router.js";
import { fill } from "../strings/language.js";
import { thisMachine, deviceNoun } from "../strings/device.js";
import { Button, Select, SegmentedControl, Switch } from "../components/controls.jsx";
import { SettingRow } from "../components/settings-blocks.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { Modal } from "../components/modal.jsx";
import { engineBusy } from "../state/engine.js";
import { formatSize } from "./names.js";
import { CACHE_TYPES, MAX_LAYERS, contextChoices, chooseCache, chooseFlash, threadChoices } from "./model-settings-rules.js";
import { modelSettings, modelsStore } from "./stores.js";
import { SpeedTestModal } from "./speed-test-modal.jsx";
import { TightLoadBox } from "./load-box-views.jsx";
import "./model-settings.css";
import { focusWhenFree } from "../components/focus.js";

const ctxLabel = (n) => (n >= 1024 ? `${Math.round(n / 1024)}K` : String(n));

export function openModelSettings(modelId) {
  const opener = typeof document !== "undefined" ? document.activeElement : null;
  modelSettings().open(modelId);
  modelSettings().opener = opener;
  // The sidebar stays in reach beside the page: going to another screen
  // closes the page, as Back would, rather than leave it waiting there.
  const from = route.peek();
  const chosen = navigations.peek();
  let done = false;
  const stop = effect(() => {
    const now = route.value;
    const moved = navigations.value !== chosen;
    const page = modelSettings().page.value;
    if (done) return;
    if (!page) done = true;
    else if (moved || now.view !== from.view || now.param !== from.param) {
      done = true;
      modelSettings().close();
    }
    if (done) queueMicrotask(() => stop());
  });
}

function Runs({ page }) {
  const store = modelSettings();
  return (
    <section class="ms-runs" aria-labelledby="ms-runs-title" data-testid="ms-runs">
      <h2 id="ms-runs-title">{fill(t.runs, { n: page.runs.length })}</h2>
      <p class="muted">{t.runsHint}</p>
      {modelsStore().model(page.modelId) ? <TightLoadBox model={modelsStore().model(page.modelId)} buttons={false} /> : null}
      {page.runs.length === 0 ? <p class="muted" data-testid="ms-no-runs">{t.noRuns}</p> : (
        <table class="ms-run-table">
          <thead><tr><th scope="col">{t.colSpeed}</th><th scope="col">{t.colSettings}</th><th scope="col"><span class="visually-hidden">{t.colAction}</span></th></tr></thead>
          <tbody>
            {page.runs.map((run) => (
              <tr key={run.id} data-testid="ms-run">
                <td>{fill(t.gen, { value: run.genTps.toFixed(1) })}<br />{fill(t.read, { value: Math.round(run.promptTps) })}</td>
                <td>{run.summary}<br /><span class="muted">{fill(t.runLength, { sec: run.durationSec ?? 0 })}</span></td>
                <td><Button small data-testid="ms-run-use" disabled={engineBusy.value} onClick={() => store.useRun(run)}>{t.use}</Button></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

function Form({ page }) {
  const store = modelSettings();
  const d = page.draft;
  const errors = store.problems(page);
  const message = (field, values) => (errors[field] ? fill(t[errors[field]], values) : null);
  const cpu = page.backend.draft === "cpu";
  const change = (fields) => store.change((draft) => ({ ...draft, ...fields }));
  const contexts = contextChoices(d.ctxSize, page.bounds);
  return (
    <div class="ms-form">
      <SettingRow id="ms-backend" label={t.backend} hint={t.backendHints[page.backend.draft]}>
        <Select id="ms-backend" testId="ms-backend" label={t.backend} value={page.backend.draft}
          options={["auto", "gpu", "cpu"].map((v) => ({ value: v, label: t.backends[v] }))} onChange={(v) => store.setBackend(v)} />
      </SettingRow>
      <SettingRow id="ms-context" stacked label={<>{t.context} <span class="pill" data-testid="ms-context-value">{ctxLabel(d.ctxSize)}</span></>}
        hint={page.bounds.estimate !== null ? fill(t.comfortable, { device: thisMachine(), limit: ctxLabel(page.bounds.estimate) }) : fill(t.modelLimit, { limit: ctxLabel(page.bounds.max) })}
        error={message("ctxSize", page.bounds)}>
        <SegmentedControl id="ms-context" label={t.context} value={d.ctxSize} testidPrefix="ms-ctx-"
          options={contexts.map((c) => ({ value: c.value, label: ctxLabel(c.value), disabled: c.disabled }))} onChange={(v) => change({ ctxSize: v })} />
      </SettingRow>
      <SettingRow id="ms-cache" label={t.cache} error={message("cacheType")}>
        <SegmentedControl id="ms-cache" label={t.cache} value={d.cacheType} testidPrefix="ms-cache-"
          options={CACHE_TYPES.map((v) => ({ value: v, label: v.toUpperCase() }))} onChange={(v) => store.change((draft) => chooseCache(draft, v))} />
      </SettingRow>
      {cpu ? <p class="muted" data-testid="ms-layers-cpu">{t.layersCpu}</p>
        : !page.gpu ? <p class="muted" data-testid="ms-layers-none">{fill(t.layersNone, { device: deviceNoun() })}</p> : (
          <SettingRow id="ms-layers" stacked label={<>{fill(t.layers, { backend: t.backends[page.backend.draft] })} <span class="pill">{d.gpuLayers} / {MAX_LAYERS}</span></>}
            error={message("gpuLayers", { max: MAX_LAYERS })}>
            <input id="ms-layers" type="range" min="0" max={MAX_LAYERS} step="1" value={d.gpuLayers} data-testid="ms-layers"
              onInput={(e) => change({ gpuLayers: Number(e.currentTarget.value) })} />
          </SettingRow>
        )}
      <SettingRow id="ms-threads" label={cpu ? t.threadsActive : t.threads} error={message("threads", { max: page.cores })}>
        <SegmentedControl id="ms-threads" label={t.threads} value={d.threads ?? "auto"} testidPrefix="ms-threads-"
          options={threadChoices(page.cores).map((n) => ({ value: n ?? "auto", label: n === null ? t.auto : String(n) }))}
          onChange={(v) => change({ threads: v === "auto" ? null : v })} />
      </SettingRow>
      {cpu ? null : (
        <SettingRow id="ms-flash" label={t.flash} hint={d.cacheType !== "f16" ? t.flashLocked : t.flashHint}>
          <Switch id="ms-flash" testId="ms-flash" label={t.flash} checked={d.flashAttn} disabled={d.cacheType !== "f16"}
            onChange={(v) => store.change((draft) => chooseFlash(draft, v))} />
        </SettingRow>
      )}
      {modelsStore().hardware.value.value?.supportsStorageStreaming === false ? null : (
        <SettingRow id="ms-streaming" label={t.streaming} hint={t.streamingHint} error={message("storageStreaming")}>
          <Switch id="ms-streaming" testId="ms-streaming" label={t.streaming} checked={d.storageStreaming} onChange={(v) => change({ storageStreaming: v })} />
        </SettingRow>
      )}
      <details class="ms-advanced">
        <summary>{t.advanced}</summary>
        <SettingRow id="ms-spec" label={t.spec} hint={t.specHint}>
          <Switch id="ms-spec" testId="ms-spec" label={t.spec} checked={d.spec === "ngram"} onChange={(v) => change({ spec: v ? "ngram" : "off" })} />
        </SettingRow>
      </details>
    </div>
  );
}

export function ModelSettingsPage() {
  const store = modelSettings();
  const page = store.page.value;
  // The layers slider moves by keys too: Save takes every step typed before it.
  const unready = !!page && !page.saving && !store.canSave(page);
  const saveByPress = useAfterKeys(() => store.save(), { dimmed: unready });
  if (!page) return null;
  const model = modelsStore().model(page.modelId);
  const loaded = store.isLoaded(page.modelId);
  const close = () => {
    const opener = store.opener;
    store.close();
    focusWhenFree(() => opener);
  };
  const blocked = store.testBlocked();
  const ready = page.status === "ready";
  return (
    <Modal label={fill(t.title, { name: page.name })} class="model-settings-page" scrimClass="model-settings-scrim" testId="model-settings-page"
      keepKey={() => store.dialog.peek() !== null} onClose={close} closeOnScrim={false}>
      <header class="ms-head">
        <Button kind="quiet" autofocus data-testid="ms-back" onClick={close}>{t.back}</Button>
        <h1>{page.name}</h1>
        {model ? <span class="pill">{[formatSize(model.sizeBytes), model.params].filter(Boolean).join(" · ")}</span> : null}
        {loaded ? <p class="muted" data-testid="ms-loaded-note">{t.loadedNote}</p> : null}
      </header>
      {page.status === "loading" ? <div class="skeleton ms-skeleton" aria-busy="true" /> : null}
      {page.error ? <p role="alert" class="row-error" data-testid="ms-error">{page.error}</p> : null}
      {ready ? <Form page={page} /> : null}
      {ready ? <Runs page={page} /> : null}
      {page.notice ? <p role="status" data-testid="ms-notice">{page.notice === "restarted" ? t.savedRestarted : t.saved}</p> : null}
      {ready ? (
        <footer class="ms-foot">
          <Button kind="quiet" data-testid="ms-reset" disabled={!store.resettable(page) || page.saving} onClick={() => store.reset()}>{t.reset}</Button>
          <Button data-testid="ms-speed-test" disabled={!!blocked} title={blocked ? t.blocked[blocked] : undefined} onClick={() => store.openTest()}>{t.speedTest}</Button>
          <Button kind="primary" data-testid="ms-save" disabled={!!page?.saving} dimmed={unready} onClick={saveByPress} onMouseDown={keepTypingFocus}>
            {page.saving ? (page.restarting ? t.restarting : t.saving) : loaded ? t.saveRestart : t.save}
          </Button>
        </footer>
      ) : null}
      <SpeedTestModal />
    </Modal>
  );
}
