// The recording being transcribed above the composer's field: its chip with
// Stop or Remove, its error line, and the speech-model offer it opened.
import { voiceText as t } from "../strings/tables/voice.js";
import { fill } from "../strings/language.js";
import { focusWhenFree } from "../components/focus.js";
import { DownloadOffer } from "./download-offer.jsx";
import { noticeText } from "./mic-button.jsx";

export function RecordingChip({ recording, plus }) {
  const now = recording.current.value;
  const error = recording.error.value;
  const offer = recording.offer.value;
  const focusPlus = () => focusWhenFree(() => plus.current);
  return (
    <>
      {now ? (
        <ul class="composer-chips" aria-label={t.recordingList} data-testid="recording-chips">
          <li class="composer-chip" data-testid="recording-chip" data-state={now.state}>
            <span class="chip-icon" aria-hidden="true">🎙</span>
            <span class="chip-name" role="status">{fill(now.state === "transcribed" ? t.recordingDone : t.recordingName, { name: now.name })}</span>
            {now.state === "transcribing" ? (
              <>
                <span class="muted small" data-testid="recording-progress">{t.transcribing}</span>
                <button type="button" class="btn btn-quiet btn-small" data-testid="recording-stop" onClick={() => recording.stop()}>{t.stop}</button>
              </>
            ) : (
              <>
                {now.state === "needs_model" && !offer ? <span class="muted small" data-testid="recording-needs-model">{t.needsModel}</span> : null}
                <button type="button" class="icon-btn" data-testid="recording-remove" aria-label={fill(t.removeName, { name: now.name })}
                  title={fill(t.removeName, { name: now.name })} onClick={() => { recording.clear(); focusPlus(); }}>×</button>
              </>
            )}
          </li>
        </ul>
      ) : null}
      {error ? (
        <p class="composer-status field-error" role="alert" data-testid="recording-error">
          <button type="button" class="link-btn" onClick={() => { recording.error.value = null; focusPlus(); }}>{noticeText(error)}</button>
        </p>
      ) : null}
      {offer ? (
        <DownloadOffer onClose={() => { recording.closeOffer(); focusPlus(); }} onDone={() => recording.modelReady()} />
      ) : null}
    </>
  );
}
