// The speech-to-text models on the Models screen: one row per model with
// its download, use and removal, the device's own speech where it has one,
// and the speech rows of the Downloads tab.
import { useEffect, useRef, useState } from "preact/hooks";
import { voiceText as t } from "../strings/tables/voice.js";
import { fill } from "../strings/language.js";
import { Modal } from "../components/modal.jsx";
import { modelsStore } from "../models/stores.js";
import { dictation } from "./dictation.js";
import { speechModels, speechListView, speechNote } from "./speech-models.js";
import { downloadFailureText, sizeText, speechErrorText } from "./speech-text.js";

const reasonOf = (e) => (typeof e === "string" ? e : e?.message ?? e?.reason ?? speechErrorText(e, t));

function SpeechRow({ model }) {
  const m = speechModels();
  const d = dictation();
  const status = d.status.value;
  const record = m.records.value[model.id];
  const downloading = m.inFlight(model.id) || record?.state === "running" || record?.state === "verifying";
  const failed = record?.state === "failed";
  const removeError = m.removeErrors.value[model.id];
  const useError = m.useErrors.value[model.id];
  const pct = record?.total > 0 ? Math.floor((record.received / record.total) * 100) : 0;
  const inUse = model.installed && model.active;
  const other = m.anyInFlight() && !m.inFlight(model.id);
  return (
    <li class="model-row speech-row" data-testid="speech-row" data-model={model.id}>
      <div class="model-row-main">
        <strong>{model.name}</strong>
        {inUse ? <span class="pill" data-testid="speech-in-use">{t.inUse}</span> : null}
        <span class="pill">{sizeText(model.sizeBytes)}</span>
        <span class="pill">{model.fit === "tight" ? t.tightFit : t.fits}</span>
        <p class="muted small">{model.licence} · {model.installed ? t.onThisDevice : t.notDownloaded}</p>
        {!model.installed && !downloading && speechNote(model.id, t.notes) ? <p class="muted small">{speechNote(model.id, t.notes)}</p> : null}
        {!model.installed && !downloading && model.fit === "tight" ? <p class="muted small">{t.tightNote}</p> : null}
        {downloading ? (
          <div class="speech-progress">
            <progress max={100} value={pct} aria-label={fill(t.nameDownload, { name: model.name })} />
            <span class="muted small">{record?.state === "verifying" ? t.checkingFile : `${t.downloading} · ${fill(t.doneOfTotal, { done: sizeText(record?.received), total: sizeText(record?.total) })}`}</span>
          </div>
        ) : null}
        {failed ? <p class="field-error" role="alert">{downloadFailureText(record.error, record.total || model.sizeBytes, record.found)}</p> : null}
        {removeError ? <p class="field-error" role="alert">{fill(t.removeFailed, { reason: reasonOf(removeError) })}</p> : null}
        {useError ? <p class="field-error" role="alert">{fill(t.useFailed, { reason: reasonOf(useError) })}</p> : null}
      </div>
      <div class="model-row-actions">
        {downloading ? (
          <button type="button" class="btn btn-quiet btn-small" aria-label={fill(t.cancelName, { name: model.name })} onClick={() => m.cancel(model.id)}>{t.cancel}</button>
        ) : model.installed ? (
          <>
            {!model.active && status?.installed?.id !== "apple-on-device" ? (
              <button type="button" class="btn btn-secondary btn-small" data-testid="speech-use" onClick={() => m.use(model.id)}>{t.use}</button>
            ) : null}
            <button type="button" class="btn btn-quiet btn-small" data-testid="speech-remove" onClick={() => { m.confirmRemove.value = model.id; }}>{removeError ? t.tryAgain : t.remove}</button>
          </>
        ) : failed ? (
          <button type="button" class="btn btn-secondary btn-small" onClick={() => m.retry(model.id)}>{t.tryAgain}</button>
        ) : (
          <button type="button" class="icon-btn" data-testid="speech-download" aria-label={fill(t.downloadName, { name: model.name })}
            title={fill(t.downloadName, { name: model.name })} disabled={other} onClick={() => m.start(model.id)}>⤓</button>
        )}
      </div>
    </li>
  );
}

function RemoveDialog() {
  const m = speechModels();
  const d = dictation();
  const id = m.confirmRemove.value;
  if (!id) return null;
  const model = d.status.value?.models?.find((x) => x.id === id);
  const close = () => { m.confirmRemove.value = null; };
  const device = ["apple-on-device", "android-on-device", "windows-on-device"].includes(d.status.value?.installed?.id);
  return (
    <Modal labelledBy="speech-remove-title" onClose={close} testId="speech-remove-dialog">
      <h2 id="speech-remove-title">{fill(t.removeTitle, { name: model?.name ?? id })}</h2>
      <p>{device ? t.removeBodyDevice : t.removeBody}</p>
      <div class="modal-actions">
        <button type="button" class="btn btn-secondary" autofocus onClick={close}>{t.cancel}</button>
        <button type="button" class="btn btn-danger" data-testid="speech-remove-confirm" onClick={() => { close(); m.remove(id); }}>{t.remove}</button>
      </div>
    </Modal>
  );
}

export function SpeechList({ heading = null, search = "", installedOnly = false }) {
  const d = dictation();
  const m = speechModels();
  useEffect(() => {
    d.loadStatus();
    m.list();
  }, []);
  if (d.absent.value) return null;
  const view = speechListView(d.status.value, d.status.value ? null : d.statusError.value, { search, installedOnly });
  if (!view) return null;
  const title = heading ?? t.listTitle;
  return (
    <section class="models-companion" data-testid="speech-list" aria-label={title}>
      <h3>{title}</h3>
      {view.kind === "loading" ? <p class="skeleton" aria-busy="true" data-testid="speech-list-loading" /> : null}
      {view.kind === "error" ? (
        <p role="alert">{fill(t.listError, { reason: d.statusError.value })}{" "}
          <button type="button" class="btn btn-secondary btn-small" onClick={() => { d.statusError.value = null; d.loadStatus(); }}>{t.tryAgain}</button>
        </p>
      ) : null}
      {view.kind === "none" ? <p class="muted" data-testid="speech-none">{t.noneDownloaded}</p> : null}
      {view.kind === "list" ? (
        <>
          {view.empty ? <p class={view.empty === "block" ? "empty-state" : "muted small"} data-testid="speech-empty">{t.noModelYet}</p> : null}
          {view.device ? (
            <p class="muted" data-testid="speech-device-row">
              {view.device.active ? <>{t.deviceActive} <span class="pill">{t.inUse}</span></> : (
                <>{t.whisperActive} <button type="button" class="btn btn-secondary btn-small" onClick={() => m.useDevice()}>{t.useDevice}</button></>
              )}
            </p>
          ) : null}
          {view.rows.length ? <ul class="model-list">{view.rows.map((model) => <SpeechRow key={model.id} model={model} />)}</ul> : null}
        </>
      ) : null}
      <RemoveDialog />
    </section>
  );
}

// The speech downloads in the Downloads tab.
export function SpeechDownloadRows() {
  const m = speechModels();
  const d = dictation();
  const records = Object.values(m.records.value);
  const cleared = useRef(new Map());
  const [, redraw] = useState(0);
  useEffect(() => {
    for (const r of records) {
      if (r.state === "done" && !cleared.current.has(r.id)) {
        cleared.current.set(r.id, setTimeout(() => { m.clear(r.id); cleared.current.delete(r.id); redraw((n) => n + 1); }, 6000));
      }
    }
  });
  useEffect(() => () => { for (const timer of cleared.current.values()) clearTimeout(timer); }, []);
  if (!records.length || d.absent.value) return null;
  return (
    <ul class="model-list" aria-label={t.downloadsList} data-testid="speech-downloads">
      {records.map((r) => {
        const pct = r.total > 0 ? Math.floor((r.received / r.total) * 100) : 0;
        const name = r.name ?? r.modelId;
        const act = (label, fn, testId) => (
          <button type="button" class="btn btn-quiet btn-small" data-testid={testId} aria-label={`${label} ${name}`} onClick={fn}>{label}</button>
        );
        const stateWord = r.state === "done" ? t.doneInLibrary : t.states[r.state] ?? r.state;
        return (
          <li class="model-row" data-testid="speech-download-row" data-state={r.state}>
            <div class="model-row-main">
              <strong>{name}</strong>
              <span class="muted small"> {stateWord}{r.state !== "verifying" && r.state !== "done" ? ` · ${fill(t.doneOfTotal, { done: sizeText(r.received), total: sizeText(r.total) })} (${pct}%)` : ""}</span>
              <progress max={100} value={pct} aria-label={fill(t.nameDownload, { name })}
                aria-valuetext={r.state === "verifying" ? t.checkingFile : fill(t.percentSpoken, { pct })} />
              {r.state === "failed" ? <p class="field-error" role="alert">{downloadFailureText(r.error, r.total, r.found)}</p> : null}
            </div>
            <div class="model-row-actions">
              {r.state === "running" || r.state === "queued" ? <>{act(t.pause, () => m.pause(r.modelId))}{act(t.cancel, () => m.cancel(r.modelId))}</> : null}
              {r.state === "paused" ? <>{act(t.resume, () => m.resume(r.modelId))}{act(t.cancel, () => m.cancel(r.modelId))}</> : null}
              {r.state === "failed" ? <>{act(t.tryAgain, () => m.retry(r.modelId))}{act(t.clear, () => m.clear(r.id))}</> : null}
              {r.state === "cancelled" ? <>{act(t.downloadAgain, () => m.start(r.modelId))}{act(t.clear, () => m.clear(r.id))}</> : null}
              {r.state === "done" ? act(t.open, () => { modelsStore().tab.value = "library"; }) : null}
            </div>
          </li>
        );
      })}
    </ul>
  );
}
