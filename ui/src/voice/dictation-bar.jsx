// The composer's bar while it listens: Cancel, the listening eyes, the
// waveform and the clock, "Done dictating" and the send button.
import { useRef } from "preact/hooks";
import { voiceText as t } from "../strings/tables/voice.js";
import { dictation } from "./dictation.js";
import { DictationEyes } from "./mic-button.jsx";
import { elapsedText } from "./speech-text.js";
import { waveHeights } from "./composer-dictation.js";

export function DictationBar({ field, onSend, sendLabel, sendDisabled }) {
  const d = dictation();
  const stopping = useRef(false);
  const level = d.level.value;
  const done = async () => {
    if (stopping.current) return;
    stopping.current = true;
    try {
      const text = await d.stop();
      if (text) d.setNote(d.capped.peek() ? "micAddedCapped" : "micAdded");
    } finally {
      stopping.current = false;
    }
    field.current?.focus();
  };
  return (
    <div class="dictation-pill-bar" data-testid="dictation-pill-bar">
      <button type="button" class="btn btn-quiet btn-small" data-testid="mic-cancel"
        onClick={() => { d.cancel(false); field.current?.focus(); }}>{t.cancel}</button>
      <span class="dictation-status" role="status" aria-label={t.recordingAudio} data-testid="mic-listening">
        <DictationEyes width={18} />
        <span class="dictation-waveform" data-testid="dictation-waveform" aria-hidden="true">
          {waveHeights(level).map((h) => <i style={{ height: `${h}px` }} />)}
        </span>
        <span class="sr-only" data-testid="mic-level" data-level={level}>{Math.round(level * 100)}</span>
        <span class="dictation-timer" data-testid="dictation-timer">{elapsedText(d.elapsedMs.value, t)}</span>
      </span>
      <button type="button" class="btn btn-quiet btn-small" data-testid="dictation-done" aria-label={t.doneDictating} title={t.doneDictating} onClick={done}>✓</button>
      <button type="button" class="btn btn-primary btn-small" data-testid="dictation-send" aria-label={sendLabel} title={t.sendDictated}
        disabled={sendDisabled} onClick={onSend}>{sendLabel}</button>
    </div>
  );
}
