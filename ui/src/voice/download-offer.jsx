// The one-time offer of a speech model: what it is and its size, then the
// download's progress, then its failure with a way on. The dialog follows
// the download it started; hiding it lets the download go on unfollowed.
import { useEffect, useRef } from "preact/hooks";
import { Portal } from "../components/portal.jsx";
import { voiceText as t } from "../strings/tables/voice.js";
import { fill } from "../strings/language.js";
import { Modal } from "../components/modal.jsx";
import { dictation } from "./dictation.js";
import { speechModels } from "./speech-models.js";
import { downloadFailureText, sizeText } from "./speech-text.js";

export function offeredModel(status) {
  return status?.offered ?? status?.models?.[0] ?? null;
}

// `onClose(how)`: "closed", "hidden" or "cancelled"; `onDone()` when the
// followed download completed.
export function DownloadOffer({ onClose, onDone }) {
  const d = dictation();
  const models = speechModels();
  const following = useRef(null);
  const download = useRef(null);
  const status = d.status.value;
  const listError = d.statusError.value;
  const model = offeredModel(status);
  const id = following.current;
  const state = id ? models.state.value : null;
  const active = state === "downloading" || state === "verifying";
  const failed = !!id && state === "failed";

  useEffect(() => models.onSettled((done, how) => {
    if (done !== following.current || how !== "done") return;
    following.current = null;
    onDone?.();
  }), []);
  useEffect(() => {
    if (!d.status.peek() && !d.statusError.peek()) d.loadStatus();
  }, []);

  const start = () => {
    if (!model) return;
    following.current = model.id;
    models.start(model.id);
  };
  const cancel = () => {
    const was = following.current;
    following.current = null;
    if (was) models.cancel(was);
    onClose?.("cancelled");
  };
  const close = () => {
    if (active) return cancel();
    following.current = null;
    onClose?.("closed");
  };
  const hide = () => {
    following.current = null;
    onClose?.("hidden");
  };
  const reason = models.reason.value;
  const pct = models.percent.value;

  // Drawn over the whole window, outside the regions it makes inert.
  return (
    <Portal>
    <Modal labelledBy="mic-offer-title" holdWindow onClose={close} closeOnScrim={!active} scrimTestId="mic-offer-scrim" testId="mic-offer">
      <h2 id="mic-offer-title">{t.offerTitle}</h2>
      {active ? (
        <>
          <p role="status">{state === "verifying" ? t.checkingFile : t.downloadingModel}</p>
          <progress max={100} value={pct} aria-label={t.downloadingModel} aria-valuetext={fill(t.percentSpoken, { pct })} data-testid="mic-offer-progress" />
          <p class="muted small">{fill(t.percentSpoken, { pct })} · {fill(t.doneOfTotal, { done: sizeText(models.bytesDone.value), total: sizeText(models.bytesTotal.value || model?.sizeBytes) })}</p>
          <div class="modal-actions">
            <button type="button" class="btn btn-secondary" autofocus data-testid="mic-offer-hide" onClick={hide}>{t.hide}</button>
            <button type="button" class="btn btn-quiet" data-testid="mic-offer-cancel" onClick={cancel}>{t.cancel}</button>
          </div>
        </>
      ) : failed ? (
        <>
          <p class="field-error" role="alert" data-testid="mic-error">{downloadFailureText(reason, model?.sizeBytes, models.found.value)}</p>
          <div class="modal-actions">
            {reason === "blocked" ? (
              <button type="button" class="btn btn-primary" autofocus onClick={() => { hide(); window.location.hash = "#/network"; }}>{t.openNetwork}</button>
            ) : reason === "checksum" ? (
              <button type="button" class="btn btn-primary" autofocus data-testid="mic-offer-retry" onClick={() => { following.current = model.id; models.retry(model.id); }}>{t.downloadAgain}</button>
            ) : reason !== "disk_full" ? (
              <button type="button" class="btn btn-primary" autofocus data-testid="mic-offer-retry" onClick={() => { following.current = model.id; models.retry(model.id); }}>{t.tryAgain}</button>
            ) : null}
            <button type="button" class="btn btn-quiet" autofocus={reason === "disk_full"} onClick={close}>{t.notNow}</button>
          </div>
        </>
      ) : (
        <>
          {listError ? <p class="field-error" role="alert" data-testid="mic-error">{fill(t.offerListError, { reason: listError })}</p> : null}
          {model && !listError ? (
            <>
              <p data-testid="mic-offer-lead">{fill(t.offerLead, { size: sizeText(model.sizeBytes) })}</p>
              <p class="muted">{t.offerPrivacy}</p>
              <p class="muted small">{t.offerLater}</p>
            </>
          ) : null}
          <div class="modal-actions">
            <button type="button" class="btn btn-quiet" autofocus={!model || !!listError} data-testid="mic-offer-not-now" onClick={close}>{t.notNow}</button>
            <button type="button" ref={download} class="btn btn-primary" autofocus={!!model && !listError} data-testid="mic-offer-download"
              disabled={!!listError || !model} onClick={start}>{t.download}</button>
          </div>
        </>
      )}
    </Modal>
    </Portal>
  );
}
