// The language, appearance and chat sections: each control writes one key
// of the settings record through the store, which applies it at once.
import { settingsText } from "../strings/tables/settings.js";
import { fill } from "../strings/language.js";
import { LANGS, LANG_NAMES, detectLanguage } from "../strings/i18n.js";
import { yourDevice } from "../strings/device.js";
import { Select, SegmentedControl, Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup, SubHeading } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { idleOptions, FONT_MIN, FONT_MAX, fontSizeOf, defaultModelOptions, defaultModelHint, missingDefault, readingIsDefault } from "./basic-rules.js";
import { useEffect, useState } from "preact/hooks";
import { call } from "../ipc/client.js";
import { Button } from "../components/controls.jsx";
import { deviceKind, isHandheld } from "../platform/device.js";
import { useRowWrite } from "./row-write.js";
import {
  startScreen, setStartScreen, telemetryHud, setTelemetryHud, chatFont, setChatFont, readingDensity, setReadingDensity,
  responseAnimation, setResponseAnimation, resetReading,
} from "../state/prefs.js";

import "./chat-preview.css";

const QUICK_CAPTURE_COMBO = "Ctrl+Shift+M";
const PACKS = ["none", "aurora", "orbit", "circuit", "holo"];

function useSettings() {
  const store = settingsStore();
  const settings = store.settings.value;
  return { settings, usable: store.state.value === "ready" && !!settings, update: (patch) => store.update(patch) };
}

export function GeneralSection() {
  const t = settingsText.general;
  const { settings, usable, update } = useSettings();
  const language = LANGS.includes(settings?.language) ? settings.language : "system";
  const idle = Number(settings?.idleUnloadMinutes ?? 0);
  return (
    <SettingsGroup id="general" title={settingsText.sections.general} page>
      <SubHeading>{t.basics}</SubHeading>
      <SettingRow id="language" label={t.language} hint={`${t.languageHint} ${t.drafts}`}>
        <Select id="language" label={t.language} value={language} disabled={!usable}
          options={[{ value: "system", label: fill(t.system, { name: LANG_NAMES[detectLanguage()] }) }, ...LANGS.map((c) => ({ value: c, label: LANG_NAMES[c] }))]}
          onChange={(v) => update({ language: v })} />
      </SettingRow>
      <SettingRow id="start-screen" label={t.startScreen} hint={t.startScreenHint} stacked>
        <SegmentedControl id="start-screen" label={t.startScreen} value={startScreen.value} testidPrefix="start-screen-"
          options={[{ value: "chat", label: t.startChat }, { value: "today", label: t.startToday }]}
          onChange={(v) => setStartScreen(v)} />
      </SettingRow>
      <SettingRow id="send-key" label={t.sendKey} hint={t.sendKeyHint} stacked>
        <SegmentedControl id="send-key" label={t.sendKey} value={settings?.sendKey === "modEnter" ? "modEnter" : "enter"} disabled={!usable}
          testidPrefix="send-key-" options={[{ value: "enter", label: "Enter" }, { value: "modEnter", label: "Ctrl+Enter" }]}
          onChange={(v) => update({ sendKey: v })} />
      </SettingRow>
      {!isHandheld ? (
        <SettingRow id="quick-capture" label={t.quickCapture} hint={fill(t.quickCaptureHint, { combo: QUICK_CAPTURE_COMBO })}
          error={settings?.quickCapture === true && settings?.quickCaptureBlocked ? fill(t.quickCaptureBlocked, { combo: QUICK_CAPTURE_COMBO }) : null}>
          <Switch id="quick-capture" checked={settings?.quickCapture === true} disabled={!usable} label={t.quickCapture}
            onChange={(v) => update({ quickCapture: v })} />
        </SettingRow>
      ) : null}
      <SettingRow id="keep-running" label={t.keepRunning} hint={t.keepRunningHint}>
        <Switch id="keep-running" checked={settings?.keepRunningInMenuBar === true} disabled={!usable} showState label={t.keepRunning}
          onChange={(v) => update({ keepRunningInMenuBar: v })} />
      </SettingRow>
      <SubHeading>{t.model}</SubHeading>
      <DefaultModelRow t={t} settings={settings} usable={usable} />
      <SettingRow id="idle-unload" label={t.idleUnload} hint={t.idleUnloadHint}>
        <Select id="idle-unload" label={t.idleUnload} value={String(idle)} disabled={!settings}
          options={idleOptions(idle, t).map((o) => ({ value: String(o.value), label: o.label }))}
          onChange={(v) => update({ idleUnloadMinutes: Number(v) })} />
      </SettingRow>
    </SettingsGroup>
  );
}

function DefaultModelRow({ t, settings, usable }) {
  const store = settingsStore();
  const models = store.models.value;
  // A default that is not installed is named from the catalogue.
  const [names, setNames] = useState({});
  const missing = missingDefault(settings?.defaultModel ?? null, models);
  useEffect(() => {
    if (!missing || names[missing]) return;
    let live = true;
    call("models_catalogue", { deviceClass: deviceKind }).then((list) => {
      if (!live || !Array.isArray(list)) return;
      setNames(Object.fromEntries(list.filter((e) => e && typeof e.id === "string" && typeof e.name === "string").map((e) => [e.id, e.name])));
    }, () => {});
    return () => { live = false; };
  }, [missing]);
  const { value, options } = defaultModelOptions(settings?.defaultModel ?? null, models, t, names);
  return (
    <SettingRow id="default-model" label={t.defaultModel} hint={defaultModelHint(models, t)} stacked>
      <Select id="default-model" label={t.defaultModel} value={value} disabled={!usable} options={options}
        onChange={(v) => store.setDefaultModel(v === "" ? null : v)} />
    </SettingRow>
  );
}

export function AppearanceSection() {
  const t = settingsText.appearance;
  const { settings, usable, update } = useSettings();
  const theme = ["light", "dark"].includes(settings?.theme) ? settings.theme : "system";
  const colour = ["ocean", "forest", "ember"].includes(settings?.colourPack) ? settings.colourPack : "none";
  const pack = PACKS.includes(settings?.themePack) ? settings.themePack : "none";
  const { rowError, write } = useRowWrite();
  return (
    <SettingsGroup id="appearance" title={settingsText.sections.appearance} lead={t.lead} page>
      <SubHeading>{t.look}</SubHeading>
      <SettingRow id="theme-pack" label={t.themePack} hint={t.themePackHint} error={rowError["theme-pack"]} stacked>
        <SegmentedControl id="theme-pack" label={t.themePack} value={pack} disabled={!usable} testidPrefix="theme-pack-"
          options={PACKS.map((id) => ({ value: id, label: `${t.packs[id]} · ${t.packMeta[id]}` }))}
          onChange={(v) => write("theme-pack", { themePack: v }, settingsText.rowSaveFailed)} />
      </SettingRow>
      {pack !== "none" ? (
        <div class="setting-row" data-testid="appearance-pack-locked">
          <p>{fill(t.packLocked, { pack: t.packs[pack] })}</p>
          <Button small disabled={!usable} onClick={() => write("theme-pack", { themePack: "none" }, settingsText.rowSaveFailed)} data-testid="appearance-pack-plain">{t.plainLook}</Button>
        </div>
      ) : (
        <>
      <SettingRow id="theme" label={t.theme} hint={fill(t.themeHint, { device: yourDevice() })}>
        <SegmentedControl id="theme" label={t.theme} value={theme} disabled={!usable} testidPrefix="theme-"
          options={[{ value: "system", label: t.system }, { value: "light", label: t.light }, { value: "dark", label: t.dark }]}
          onChange={(v) => update({ theme: v })} />
      </SettingRow>
      <SettingRow id="colour" label={t.colour} hint={t.colourHint}>
        <SegmentedControl id="colour" label={t.colour} value={colour} disabled={!usable} testidPrefix="colour-chip-"
          options={[{ value: "none", label: t.defaultColour }, { value: "ocean", label: t.ocean }, { value: "forest", label: t.forest }, { value: "ember", label: t.ember }]}
          onChange={(v) => update({ colourPack: v })} />
      </SettingRow>
        </>
      )}
    </SettingsGroup>
  );
}

export function ChatSection() {
  const t = settingsText.chatSection;
  const { settings, usable } = useSettings();
  const size = fontSizeOf(settings?.fontSize);
  const [replays, setReplays] = useState(0);
  const replay = () => setReplays((n) => n + 1);
  const atDefaults = readingIsDefault({ font: chatFont.value, density: readingDensity.value, animation: responseAnimation.value, size });
  const { rowError, write } = useRowWrite();
  return (
    <SettingsGroup id="chat" title={settingsText.sections.chat} lead={t.lead} page>
      <SettingRow id="font-size" label={t.textSize} hint={fill(t.textSizeHint, { size, min: FONT_MIN, max: FONT_MAX })} error={rowError["font-size"]} stacked>
        {/* Only the release writes: dragging would send a write per pixel. */}
        <input id="font-size" type="range" min={FONT_MIN} max={FONT_MAX} step="1" value={size} disabled={!usable}
          aria-valuetext={fill(t.pixels, { size })} onChange={(e) => write("font-size", { fontSize: fontSizeOf(e.currentTarget.value) }, settingsText.rowSaveFailed)} />
      </SettingRow>
      <ChatPreview t={t} size={size} replays={replays} />
      <SettingRow id="chat-font" label={t.font} stacked>
        <SegmentedControl id="chat-font" label={t.font} value={chatFont.value} testidPrefix="chat-font-"
          options={[{ value: "source", label: t.fontSource }, { value: "system", label: t.fontSystem }, { value: "serif", label: t.fontSerif }]}
          onChange={(v) => setChatFont(v)} />
      </SettingRow>
      <SettingRow id="reading-density" label={t.density} stacked>
        <SegmentedControl id="reading-density" label={t.density} value={readingDensity.value} testidPrefix="reading-density-"
          options={[{ value: "compact", label: t.compact }, { value: "comfortable", label: t.comfortable }, { value: "relaxed", label: t.relaxed }]}
          onChange={(v) => setReadingDensity(v)} />
      </SettingRow>
      <SettingRow id="response-animation" label={t.animation} stacked>
        <SegmentedControl id="response-animation" label={t.animation} value={responseAnimation.value} testidPrefix="response-animation-"
          options={[{ value: "smooth", label: t.smooth }, { value: "line", label: t.line }, { value: "instant", label: t.instant }]}
          onChange={(v) => { setResponseAnimation(v); replay(); }} />
        <Button small data-testid="chat-animation-replay" onClick={replay}>{t.replay}</Button>
      </SettingRow>
      {/* Beside the rows, not in one: a disabled control in a row keeps a search from landing there. */}
      <div class="chat-reading-actions">
        <Button small disabled={atDefaults || !usable} data-testid="chat-reading-reset" onClick={() => {
          resetReading();
          write("font-size", { fontSize: 15 }, settingsText.rowSaveFailed);
          replay();
        }}>{t.reset}</Button>
      </div>
      <SettingRow id="chat-follow-ups" label={t.followUps} hint={t.followUpsHint} error={rowError["chat-follow-ups"]}>
        <Switch id="chat-follow-ups" checked={settings?.chatFollowUps !== false} disabled={!usable} label={t.followUps}
          onChange={(v) => write("chat-follow-ups", { chatFollowUps: v }, settingsText.rowSaveFailed)} />
      </SettingRow>
      <SettingRow id="chat-telemetry-hud" label={t.hud} hint={t.hudHint}>
        <Switch id="chat-telemetry-hud" checked={telemetryHud.value} label={t.hud} onChange={(v) => setTelemetryHud(v)} />
      </SettingRow>
    </SettingsGroup>
  );
}

// The reply replays its animation each time `replays` changes: the key
// mounts it afresh.
function ChatPreview({ t, size, replays }) {
  return (
    <div class="mini-chat-preview" data-testid="mini-chat-preview" aria-label={t.preview} role="group"
      data-animation={responseAnimation.value} style={{ fontSize: `${size}px` }}>
      <p class="mini-chat-user">{t.previewUser}</p>
      <div class="mini-chat-reply" key={replays}>
        {t.previewLines.map((line, i) => <p style={{ "--line": i }}>{line}</p>)}
      </div>
    </div>
  );
}
