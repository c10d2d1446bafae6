// The read-aloud button of the newest answer, and the note under an answer
// whose language has no voice on this computer.
import { useEffect } from "preact/hooks";
import { voiceText as t } from "../strings/tables/voice.js";
import { fill, currentLanguage } from "../strings/language.js";
import { deviceNoun } from "../strings/device.js";
import { readAloud } from "./voice-app.js";
import { languageName } from "./speech-rules.js";

export function ReadAloudButton({ id, markdown, streaming = false, footer = false }) {
  const r = readAloud();
  useEffect(() => {
    r.loadVoices();
    return undefined;
  }, []);
  useEffect(() => r.register(id, markdown), [id, markdown]);
  if (!r.hasVoice.value || streaming) return null;
  const reading = r.reading.value === id;
  const label = reading ? t.stopReading : t.readAloud;
  const tip = footer ? `${label} (${/Mac/.test(navigator.platform || "") ? "⌘" : "Ctrl+"}.)` : label;
  return (
    <button type="button" class="btn btn-quiet btn-small" data-testid="read-aloud" aria-pressed={reading ? "true" : "false"}
      aria-label={label} title={tip} onClick={() => r.read(id, markdown)}>{label}</button>
  );
}

export function NoVoiceNote({ id }) {
  const missing = readAloud().missing.value;
  if (!missing || missing.id !== id) return null;
  const language = languageName(missing.lang, currentLanguage());
  return (
    <p class="read-aloud-no-voice" role="alert" data-testid="read-aloud-no-voice">
      <span>{fill(t.noVoiceFor, { language, device: deviceNoun() })}</span>
      <a class="btn btn-secondary btn-small" href="#/settings/voice" data-testid="read-aloud-add-voices">{t.addVoices}</a>
    </p>
  );
}
