// The voice section: the live model, the speech recogniser, the spoken
// language, reading aloud, and the voice of each language with its speed
// and a sample. Voices are this computer's own.
import { useEffect, useRef, useState } from "preact/hooks";
import { settingsText } from "../strings/tables/settings.js";
import { voiceText } from "../strings/tables/voice.js";
import { currentLanguage, fill } from "../strings/language.js";
import { LANGS, LANG_NAMES } from "../strings/i18n.js";
import { Select, Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup, SubHeading } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { dictation } from "../voice/dictation.js";
import { synthesis } from "../voice/synthesis.js";
import { chooseVoice } from "../voice/speech-rules.js";
import { languageName } from "../voice/speech-rules.js";
import { DEVICE_ENGINES } from "../voice/speech-models.js";
import { RATES, nearestRate, voiceLanguages, voiceByLangPatch, shownVoice } from "./voice-rules.js";
import { useRowWrite } from "./row-write.js";

const appCode = (code) => (code === "pt-BR" ? "pt" : code === "zh-Hans" ? "zh" : code);

export function VoiceSection() {
  const t = voiceText.settings;
  const store = settingsStore();
  const settings = store.settings.value;
  const usable = store.state.value === "ready" && !!settings;
  const d = dictation();
  const synth = synthesis();
  const [voices, setVoices] = useState(null);
  const [language, setLanguage] = useState(null);
  const [playing, setPlaying] = useState(null);
  const [sampleError, setSampleError] = useState(false);
  const { rowError, write } = useRowWrite();
  const sampleRun = useRef(0);

  useEffect(() => {
    if (!d.status.peek() && !d.statusError.peek() && !d.absent.peek()) d.loadStatus();
    if (!store.models.peek().length) store.loadModels?.();
    synth.voices().then((list) => setVoices(Array.isArray(list) ? list : []), () => setVoices([]));
    return () => {
      sampleRun.current += 1;
      synth.cancel();
    };
  }, []);

  const status = d.status.value;
  const whisper = settings?.speechEngine === "whisper" || (status && !status.deviceSpeechAvailable);
  const activeModel = status?.models?.find((m) => m.installed && m.active) ?? status?.models?.find((m) => m.installed);
  const engineHint = status && !status.deviceSpeechAvailable ? t.noSystemSpeech
    : whisper ? (activeModel ? fill(t.usingModel, { name: activeModel.name }) : t.downloadWhisper) : t.onDevice;
  const uiLang = (document.documentElement.getAttribute("lang") || currentLanguage() || "en").split("-")[0];
  const languages = voiceLanguages(voices ?? [], (code) => languageName(code, currentLanguage()));
  const chosenLang = language ?? (languages.some((l) => l.value === uiLang) ? uiLang : languages[0]?.value);
  const ofLang = (voices ?? []).filter((v) => v.lang.replace(/_/g, "-").split("-")[0].toLowerCase() === chosenLang);
  const shown = shownVoice(ofLang, chosenLang, settings);
  const rate = nearestRate(settings?.voiceRate);
  const liveModels = store.models.value.filter((m) => m.fit !== "tooBig");
  const sampleVoice = ofLang.find((v) => v.name === shown) ?? chooseVoice(ofLang, chosenLang, {}) ?? ofLang[0] ?? null;
  const otherPlaying = playing !== null && playing !== chosenLang;

  const sample = async () => {
    if (playing === chosenLang) {
      sampleRun.current += 1;
      synth.cancel();
      setPlaying(null);
      return;
    }
    if (!sampleVoice) return;
    const run = ++sampleRun.current;
    setSampleError(false);
    setPlaying(chosenLang);
    const text = chosenLang === uiLang ? t.sampleText : chosenLang === "en" ? "This is how Tolvar will read your questions." : sampleVoice.name;
    const result = await synth.speak(text, sampleVoice.name, Number(settings?.voiceRate) || 1, sampleVoice.lang);
    if (run !== sampleRun.current) return;
    setPlaying(null);
    if (result === "failed") setSampleError(true);
  };

  return (
    <SettingsGroup id="voice" title={settingsText.sections.voice} lead={t.lead} page>
      <SettingRow id="voice-live-model" label={t.liveModel} error={rowError["voice-live-model"]}>
        <Select id="voice-live-model" label={t.liveModel} value={settings?.liveModel?.model ?? ""} disabled={!usable}
          options={[{ value: "", label: t.followDefault }, ...liveModels.map((m) => ({ value: m.id, label: m.name || m.id }))]}
          onChange={(v) => write("voice-live-model", { liveModel: v ? { provider: "local", model: v } : null }, t.saveFailed)} />
      </SettingRow>
      {status ? (
        <SettingRow id="voice-speech-model" label={t.speechModel} hint={engineHint} error={rowError["voice-speech-model"]} stacked>
          <div role="radiogroup" aria-label={t.speechModel} id="voice-speech-model" class="radio-pair">
            {[["device", t.deviceSpeech], ["whisper", t.whisperSpeech]].map(([value, label]) => (
              <label class="radio-line">
                <input type="radio" name="voice-speech-model" value={value} checked={value === "whisper" ? whisper : !whisper}
                  disabled={!usable || (value === "device" && !status.deviceSpeechAvailable && !DEVICE_ENGINES.has(status.installed?.id))}
                  data-testid={`voice-speech-model-${value}`}
                  onChange={async () => { await write("voice-speech-model", { speechEngine: value }, t.saveFailed); d.loadStatus(); }} />
                {label}
              </label>
            ))}
          </div>
        </SettingRow>
      ) : null}
      <SettingRow id="voice-spoken-language" label={t.spokenLanguage} hint={t.spokenHint} error={rowError["voice-spoken-language"]}>
        <Select id="voice-spoken-language" label={t.spokenLanguage} value={settings?.spokenLanguage ?? ""} disabled={!usable}
          options={[{ value: "", label: t.autoDetect }, ...LANGS.map((c) => ({ value: appCode(c), label: LANG_NAMES[c] }))]}
          onChange={(v) => write("voice-spoken-language", { spokenLanguage: v || null }, t.saveFailed)} />
      </SettingRow>
      <SubHeading>{t.readAloudHeading}</SubHeading>
      <SettingRow id="voice-read-replies-aloud" label={t.readReplies} hint={t.readRepliesHint} error={rowError["voice-read-replies-aloud"]}>
        <Switch id="voice-read-replies-aloud" checked={settings?.readAloud === true} disabled={!usable} label={t.readReplies}
          onChange={(v) => write("voice-read-replies-aloud", { readAloud: v }, t.saveFailed)} />
      </SettingRow>
      <SettingRow id="voice-read-aloud" label={t.readQuestions} hint={t.readQuestionsHint} error={rowError["voice-read-aloud"]}>
        <Switch id="voice-read-aloud" checked={settings?.voiceReadAloud !== false} disabled={!usable} label={t.readQuestions}
          onChange={(v) => write("voice-read-aloud", { voiceReadAloud: v }, t.saveFailed)} />
      </SettingRow>
      <SettingRow id="voice-language" label={t.voiceLanguage}>
        <Select id="voice-language" label={t.voiceLanguage} value={chosenLang} disabled={voices === null} options={languages}
          onChange={(v) => setLanguage(v)} />
      </SettingRow>
      <SettingRow id="voice-name" label={t.voice} hint={voices === null ? t.lookingVoices : t.voicesHint} error={rowError["voice-name"]}>
        <Select id="voice-name" label={t.voice} value={ofLang.length ? shown : ""} disabled={!usable || !ofLang.length}
          options={ofLang.length ? [{ value: "", label: t.systemDefault }, ...ofLang.map((v) => ({ value: v.name, label: voiceLabel(v, currentLanguage()) }))]
            : [{ value: "", label: t.noVoice }]}
          onChange={(v) => write("voice-name", voiceByLangPatch(settings, voices ?? [], chosenLang, v || null), t.voiceSaveFailed)} />
      </SettingRow>
      <SettingRow id="voice-rate" label={t.rate} hint={t.rateHint} error={rowError["voice-rate"]}>
        <Select id="voice-rate" label={t.rate} value={String(rate)} disabled={!usable}
          options={RATES.map(([value, key]) => ({ value: String(value), label: t.rates[key] }))}
          onChange={(v) => write("voice-rate", { voiceRate: Number(v) }, t.rateSaveFailed)} />
      </SettingRow>
      <SettingRow id="voice-sample" label={t.sample} hint={t.sampleHint} error={sampleError ? t.sampleFailed : null}>
        <button type="button" id="voice-sample" class="btn btn-secondary btn-small" data-testid="voice-sample"
          disabled={!usable || !sampleVoice || otherPlaying} onClick={sample}>{playing === chosenLang ? t.stopSample : t.sample}</button>
      </SettingRow>
      <SettingRow id="voice-more" label={t.moreVoices} hint={fill(t.moreVoicesHint, { steps: t.steps })} />
    </SettingsGroup>
  );
}

function voiceLabel(voice, inLanguage) {
  const [base, region] = voice.lang.replace(/_/g, "-").split("-");
  const name = languageName(base.toLowerCase(), inLanguage);
  return `${voice.name} (${name}${region ? `, ${region.toUpperCase()}` : ""})`;
}
