// The engine section: the way to the Models page, and the engine's three
// switches on the app's settings. A value the record lacks reads as on.
import { engineSettingsText, settingsText } from "../strings/tables.js";
import { LinkButton, Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";

const SWITCHES = [
  ["engine-keep-chats-ready", "engineKeepChatsReady", "keepChats", "keepChatsHint"],
  ["engine-reuse-earlier-text", "engineReuseEarlierText", "reuse", "reuseHint"],
  ["engine-keep-tool-calls-valid", "engineKeepToolCallsValid", "toolCalls", "toolCallsHint"],
];

export function EngineSection() {
  const t = engineSettingsText;
  const store = settingsStore();
  const settings = store.settings.value;
  const usable = store.state.value === "ready" && !!settings;
  return (
    <SettingsGroup id="models" title={settingsText.sections.models} page>
      <SettingRow id="models-link" label={t.library} hint={t.libraryHint}>
        <LinkButton href="#/models" id="models-link" data-testid="models-link">{t.openModels}</LinkButton>
      </SettingRow>
      {SWITCHES.map(([id, key, label, hint]) => (
        <SettingRow key={id} id={id} label={t[label]} hint={t[hint]}>
          <Switch id={id} testId={id} checked={settings?.[key] !== false} disabled={!usable} label={t[label]}
            onChange={(v) => store.update({ [key]: v })} />
        </SettingRow>
      ))}
    </SettingsGroup>
  );
}
