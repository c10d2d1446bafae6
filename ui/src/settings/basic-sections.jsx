// The language, appearance and chat sections: each control writes one key
// of the settings record through the store, which applies it at once.
import { settingsText } from "../strings/tables.js";
import { fill } from "../strings/language.js";
import { LANGS, LANG_NAMES, detectLanguage } from "../strings/i18n.js";
import { yourDevice } from "../strings/device.js";
import { Select, SegmentedControl, Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup, SubHeading } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { idleOptions, FONT_MIN, FONT_MAX, fontSizeOf } from "./basic-rules.js";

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
      <SettingRow id="send-key" label={t.sendKey} hint={t.sendKeyHint} stacked>
        <SegmentedControl id="send-key" label={t.sendKey} value={settings?.sendKey === "modEnter" ? "modEnter" : "enter"} disabled={!usable}
          testidPrefix="send-key-" options={[{ value: "enter", label: "Enter" }, { value: "modEnter", label: "Ctrl+Enter" }]}
          onChange={(v) => update({ sendKey: v })} />
      </SettingRow>
      <SettingRow id="keep-running" label={t.keepRunning} hint={t.keepRunningHint}>
        <Switch id="keep-running" checked={settings?.keepRunningInMenuBar === true} disabled={!usable} showState label={t.keepRunning}
          onChange={(v) => update({ keepRunningInMenuBar: v })} />
      </SettingRow>
      <SubHeading>{t.model}</SubHeading>
      <SettingRow id="idle-unload" label={t.idleUnload} hint={t.idleUnloadHint}>
        <Select id="idle-unload" label={t.idleUnload} value={String(idle)} disabled={!settings}
          options={idleOptions(idle, t).map((o) => ({ value: String(o.value), label: o.label }))}
          onChange={(v) => update({ idleUnloadMinutes: Number(v) })} />
      </SettingRow>
    </SettingsGroup>
  );
}

export function AppearanceSection() {
  const t = settingsText.appearance;
  const { settings, usable, update } = useSettings();
  const theme = ["light", "dark"].includes(settings?.theme) ? settings.theme : "system";
  const colour = ["ocean", "forest", "ember"].includes(settings?.colourPack) ? settings.colourPack : "none";
  return (
    <SettingsGroup id="appearance" title={settingsText.sections.appearance} lead={t.lead} page>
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
    </SettingsGroup>
  );
}

export function ChatSection() {
  const t = settingsText.chatSection;
  const { settings, usable, update } = useSettings();
  const size = fontSizeOf(settings?.fontSize);
  return (
    <SettingsGroup id="chat" title={settingsText.sections.chat} lead={t.lead} page>
      <SettingRow id="font-size" label={t.textSize} hint={fill(t.textSizeHint, { size, min: FONT_MIN, max: FONT_MAX })} stacked>
        {/* Only the release writes: dragging would send a write per pixel. */}
        <input id="font-size" type="range" min={FONT_MIN} max={FONT_MAX} step="1" value={size} disabled={!usable}
          aria-valuetext={fill(t.pixels, { size })} onChange={(e) => update({ fontSize: fontSizeOf(e.currentTarget.value) })} />
      </SettingRow>
      <SettingRow id="chat-follow-ups" label={t.followUps} hint={t.followUpsHint}>
        <Switch id="chat-follow-ups" checked={settings?.chatFollowUps !== false} disabled={!usable} label={t.followUps}
          onChange={(v) => update({ chatFollowUps: v })} />
      </SettingRow>
    </SettingsGroup>
  );
}
