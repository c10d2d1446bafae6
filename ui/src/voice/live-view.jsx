// The live conversation's full-window view: the model and language, the
// character or sound wave, what is happening, the captions and the dock.
// Escape, the close button, "End" and "Type instead" end it.
import { useEffect, useRef, useState } from "preact/hooks";
import { Portal } from "../components/portal.jsx";
import { voiceText } from "../strings/tables/voice.js";
import { fill } from "../strings/language.js";
import { LANGS, LANG_NAMES } from "../strings/i18n.js";
import { deviceNoun } from "../strings/device.js";
import { Select } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { focusWhenFree } from "../components/focus.js";
import { settingsStore } from "../state/settings.js";
import { chatStore, chatModelName } from "../chat/chat-app.js";
import { dictation } from "./dictation.js";
import { speechModels } from "./speech-models.js";
import { offeredModel } from "./download-offer.jsx";
import { languageName } from "./speech-rules.js";
import { liveConversation } from "./live-app.js";
import { Character } from "../character/character.jsx";
import { characterStore } from "../character/character-store.js";

const ORB = [14, 24, 34, 20, 32, 22, 14];
const WAVE = [8, 14, 20, 12, 22, 16, 24, 15, 20, 13, 18, 9];
const appCode = (code) => (code === "pt-BR" ? "pt" : code === "zh-Hans" ? "zh" : code);

export function liveLine(error, notice, t) {
  const item = error ?? notice;
  if (!item) return "";
  if (item.key === "given" || item.key === "refusal") return item.arg || t.mic_blocked;
  if (item.key === "answer_failed") return fill(t.answer_failed, { reason: item.arg ?? "" });
  if (item.key === "no_voice") return fill(t.no_voice, { language: languageName(item.arg, "en"), device: deviceNoun() });
  return t[item.key] ?? "";
}

const aboutMissingModel = (error) => {
  const d = dictation();
  if (d.notice.peek()?.kind === "model_missing") return true;
  const text = error?.arg ?? "";
  return text === voiceText.errors.model_missing || /speech model is missing/i.test(text);
};

export function LiveView({ onClose, field }) {
  const t = voiceText.live;
  const live = liveConversation();
  const d = dictation();
  const models = speechModels();
  const store = settingsStore();
  const settings = store.settings.value;
  const captionsRef = useRef(null);
  const dialogRef = useRef(null);
  const [shown, setShown] = useState(true);

  useEffect(() => {
    // Focus moves into the dialog, so its keys (Escape) reach it from the start.
    dialogRef.current?.focus();
    live.start();
    let lock = null;
    const wakeLock = async () => {
      try {
        lock = await navigator.wakeLock?.request?.("screen");
      } catch {
        lock = null;
      }
    };
    wakeLock();
    const visible = () => { if (document.visibilityState === "visible" && live.phase.peek() !== "off") wakeLock(); };
    document.addEventListener("visibilitychange", visible);
    return () => {
      document.removeEventListener("visibilitychange", visible);
      lock?.release?.().catch?.(() => {});
      live.end();
    };
  }, []);
  const transcript = live.transcript.value;
  useEffect(() => {
    const el = captionsRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [transcript, d.partial.value]);

  const close = (typing = false) => {
    live.end();
    onClose?.();
    if (typing) focusWhenFree(() => field?.current);
  };
  const phase = live.phase.value;
  const muted = live.muted.value;
  const level = muted ? 0 : live.level.value;
  const bot = characterStore();
  const style = bot.style.value;
  const pose = muted ? "muted" : phase === "listening" ? "listening" : phase === "starting" || phase === "thinking" ? "thinking"
    : phase === "speaking" ? "speaking" : phase === "paused" ? "paused" : "idle";
  const stateText = muted && (phase === "paused" || phase === "listening") ? t.mutedLine
    : { starting: t.starting, listening: t.listening, thinking: t.thinking, speaking: t.speaking, paused: t.paused }[phase] ?? "";
  const error = live.error.value;
  const notice = live.notice.value;
  const chat = chatStore();
  const installed = (chat.installedModels.value ?? []).filter((m) => m.fit !== "tooBig");
  chat.usableModels.value;  // redraw when the names arrive
  const modelName = chatModelName(chat, settings?.liveModel?.model ?? chat.selectedModelKey.value ?? "");
  const missingModel = error && aboutMissingModel(error);
  const downloading = models.state.value === "downloading" || models.state.value === "verifying";
  const partial = d.partial.value;

  const downloadModel = async () => {
    const status = d.status.peek();
    const model = offeredModel(status);
    if (!model) return;
    const off = models.onSettled((id, how) => {
      if (id !== model.id) return;
      off();
      if (how === "done") {
        d.setNotice(null);
        live.resume();
      }
    });
    if (!(await models.start(model.id))) off();
  };

  // Drawn over the whole window, outside the regions it makes inert.
  return (
    <Portal>
    <Modal label={t.title} holdWindow onClose={() => close(false)} closeOnScrim={false} class="live-view" scrimClass="live-scrim" testId="live-view"
      dialogRef={dialogRef} tabIndex={-1}>
      <h2 class="sr-only">{t.title}</h2>
      <div class="live-voice-topbar" data-testid="live-voice-topbar">
        {modelName ? <span class="pill" data-testid="live-model"><span class="status-dot" aria-hidden="true" /> {fill(t.model, { model: modelName })}</span> : null}
        {installed.length > 1 ? (
          <Select id="live-model-picker" label={t.liveModel} compact testId="live-model-picker" value={settings?.liveModel?.model ?? ""}
            options={[{ value: "", label: t.automaticModel }, ...installed.map((m) => ({ value: m.id, label: m.name || m.id }))]}
            onChange={(v) => store.update({ liveModel: v ? { provider: "local", model: v } : null })} />
        ) : null}
        <Select id="live-spoken-language" label={t.spokenLanguage} compact testId="live-spoken-language" value={settings?.spokenLanguage ?? ""}
          options={[{ value: "", label: t.auto }, ...LANGS.map((c) => ({ value: appCode(c), label: LANG_NAMES[c] }))]}
          onChange={(v) => store.update({ spokenLanguage: v || null })} />
        <button type="button" class="btn btn-quiet btn-small" data-testid="live-captions-toggle" aria-label={t.toggleCaptions}
          aria-pressed={shown ? "true" : "false"} onClick={() => setShown(!shown)}>{t.captions}</button>
        <button type="button" class="icon-btn live-close" data-testid="live-close" aria-label={t.close} title={t.close} onClick={() => close(false)}>×</button>
      </div>
      <div class="lv-bot-stage" data-testid="live-orb">
        {style === "off" ? (
          <span class="lv-soundwave-orb" data-testid="lv-soundwave-orb" aria-hidden="true">
            {ORB.map((h) => <i style={{ height: `${muted ? 4 : h}px` }} />)}
          </span>
        ) : (
          <Character character={bot.character.value} styleMode={style} pose={pose} amplitude={level} size={style === "head" ? 116 : 176}
            customPhotoUrl={bot.customPhotoUrl.value} displayName={bot.name()} testId="live-voice-bot" class="lv-bot" decorative />
        )}
        {muted ? <span class="pill" data-testid="lv-muted-badge">{t.mutedBadge}</span> : null}
        <span class="lv-live-wave" data-testid="lv-live-wave" aria-hidden="true">
          {WAVE.map((b) => <i style={{ height: `${muted || phase === "paused" ? 4 : Math.max(6, b * (0.55 + level * 0.6))}px` }} />)}
        </span>
      </div>
      <p role="status" data-testid="live-state">{stateText}</p>
      {notice ? <p class="muted" data-testid="live-notice">{liveLine(null, notice, t)}</p> : null}
      {error ? (
        <p class="field-error" role="alert" data-testid="live-error">
          {liveLine(error, null, t)}
          {missingModel ? (
            <button type="button" class="btn btn-secondary btn-small" data-testid="live-download-speech-model" disabled={downloading} onClick={downloadModel}>
              {downloading ? fill(t.downloadingModel, { pct: models.percent.value }) : t.downloadModel}
            </button>
          ) : null}
        </p>
      ) : null}
      {shown ? (
        <div class="live-voice-captions" data-testid="live-voice-captions" ref={captionsRef}>
          <ol data-testid="live-transcript" aria-label={t.soFar}>
            {transcript.map((line) => (
              <li data-role={line.role}><strong>{line.role === "you" ? t.you : t.tolvar}</strong> <span dir="auto">{line.text}</span></li>
            ))}
            {phase === "listening" && (partial.committed || partial.pending) ? (
              <li data-role="you" data-testid="live-said-now"><strong>{t.you}</strong>{" "}
                <span data-testid="live-dictation-committed">{partial.committed}</span>
                <span class="muted" data-testid="live-dictation-pending">{partial.pending}</span>
              </li>
            ) : null}
          </ol>
          {!transcript.length && phase !== "listening" && phase !== "paused" ? <p class="muted">{muted ? t.emptyMuted : t.emptyReady}</p> : null}
          {!transcript.length && phase === "listening" && !(partial.committed || partial.pending) ? <p class="muted">{muted ? t.emptyMuted : t.emptyReady}</p> : null}
        </div>
      ) : <p class="muted" data-testid="live-captions-hidden">{t.captionsHidden}</p>}
      {!muted && phase !== "paused" ? <p class="muted small">{t.hint}</p> : null}
      <div class="live-voice-dock" role="toolbar" aria-label={t.dock} data-testid="live-voice-dock">
        <button type="button" class="btn btn-secondary" data-testid="live-mute" aria-pressed={muted ? "true" : "false"}
          onClick={() => (muted ? live.unmute() : live.mute())}>{muted ? t.unmute : t.mute}</button>
        {phase === "paused" ? (
          <button type="button" class="btn btn-secondary" data-testid="live-resume" onClick={() => live.resume()}>{t.resume}</button>
        ) : (
          <button type="button" class="btn btn-secondary" data-testid="live-pause" onClick={() => live.pause()}>{t.pause}</button>
        )}
        <button type="button" class="btn btn-secondary" data-testid="live-type" onClick={() => close(true)}>{t.typeInstead}</button>
        <button type="button" class="btn btn-primary" data-testid="live-end" onClick={() => close(false)}>{t.end}</button>
      </div>
    </Modal>
    </Portal>
  );
}
