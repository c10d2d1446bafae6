// Transcribing a recording file into the composer: the file dialog, one
// transcription at a time (a newer start or "Stop" makes an older answer
// harmless), the text put in at the caret, and the speech-model offer when
// no model is there — after whose download the same file is tried again.
import { batch, signal } from "@preact/signals";
import { pickedPath } from "../chat/composer-items.js";
import { asSpeechError } from "./speech-text.js";
import { voiceText } from "../strings/tables/voice.js";

export const RECORDING_EXTENSIONS = ["m4a", "mp3", "wav", "flac", "ogg"];

export const recordingName = (path) => {
  const parts = String(path ?? "").split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path ?? "");
};

// `client.call`; `insert(text)` puts the text in at the field's caret;
// `canOffer()` answers whether the speech-model offer can be shown (the app
// has the speech commands).
export function createRecording(client, { insert, canOffer = async () => true }) {
  const s = {
    current: signal(null),
    error: signal(null),
    offer: signal(false),
    following: false,
  };
  let seq = 0;

  s.start = async (path) => {
    const mine = ++seq;
    batch(() => {
      s.error.value = null;
      s.offer.value = false;
      s.current.value = { name: recordingName(path), path, state: "transcribing" };
    });
    let text;
    try {
      text = await client.call("capture_transcribe_recording_file", { path });
    } catch (error) {
      if (mine !== seq) return;
      const e = asSpeechError(error, voiceText);
      const offer = e.kind === "model_missing" && (await canOffer());
      if (mine !== seq) return;
      batch(() => {
        if (offer) {
          s.current.value = { ...s.current.peek(), state: "needs_model" };
          s.offer.value = true;
          s.following = true;
        } else {
          s.current.value = null;
          s.error.value = e;
        }
      });
      return;
    }
    if (mine !== seq) return;
    if (typeof text !== "string" || !text.trim()) {
      batch(() => {
        s.current.value = null;
        s.error.value = { kind: "nothing_heard" };
      });
      return;
    }
    s.current.value = { ...s.current.peek(), state: "transcribed" };
    insert(text.trim());
  };

  // The file dialog; a cancelled or failing dialog does nothing.
  s.pick = async (dialog, { filterName = "Recordings", phoneNotice } = {}) => {
    let answer;
    try {
      answer = await dialog({ multiple: false, directory: false, filters: [{ name: filterName, extensions: RECORDING_EXTENSIONS }] });
    } catch {
      return false;
    }
    const path = pickedPath(answer);
    if (!path) return false;
    if (/^content:\/\//i.test(path)) {
      phoneNotice?.();
      return false;
    }
    s.start(path);
    return true;
  };

  // A speech model finished downloading while the offer was followed.
  s.modelReady = () => {
    if (!s.following) return;
    s.following = false;
    const now = s.current.peek();
    if (now?.state === "needs_model") s.start(now.path);
  };
  s.closeOffer = () => {
    s.offer.value = false;
    s.following = false;
  };
  s.stop = () => {
    seq += 1;
    s.current.value = null;
  };
  s.clear = () => {
    seq += 1;
    s.following = false;
    batch(() => {
      s.current.value = null;
      s.error.value = null;
      s.offer.value = false;
    });
  };
  return s;
}
