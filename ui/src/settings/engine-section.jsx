// The engine section: the way to the Models page, each installed model's
// settings page, and the engine's three switches on the app's settings. A
// value the record lacks reads as on.
import { showLargerModels, setShowLargerModels } from "../state/prefs.js";
import { thisMachine, possessive } from "../strings/device.js";
import { useLayoutEffect } from "preact/hooks";
import { engineSettingsText } from "../strings/tables/engine-settings.js";
import { modelSettingsText } from "../strings/tables/model-settings.js";
import { settingsText } from "../strings/tables/settings.js";
import { fill } from "../strings/language.js";
import { Button, LinkButton, Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { modelSettings, modelsStore } from "../models/stores.js";
import { displayName } from "../models/names.js";
import { isSystemModel } from "../models/slow-default.js";
import { ModelSettingsPage, openModelSettings } from "../models/model-settings-page.jsx";

const SWITCHES = [
  ["engine-keep-chats-ready", "engineKeepChatsReady", "keepChats", "keepChatsHint"],
  ["engine-reuse-earlier-text", "engineReuseEarlierText", "reuse", "reuseHint"],
  ["engine-keep-tool-calls-valid", "engineKeepToolCallsValid", "toolCalls", "toolCallsHint"],
];

// The page needs the installed list, the device and the catalogue's
// recommendations; the Models screen may not have read them yet. Asked
// before the first paint, so the answers are drawn in that frame.
function useModelFacts() {
  useLayoutEffect(() => {
    const models = modelsStore();
    if (models.installed.peek().state === "idle") models.loadInstalled();
    if (models.hardware.peek().state === "idle") models.loadHardware();
    if (models.catalogue.peek().state === "idle") models.loadCatalogue();
    return () => modelSettings().close();
  }, []);
}

export function EngineSection() {
  useModelFacts();
  const t = engineSettingsText;
  const store = settingsStore();
  const settings = store.settings.value;
  const usable = store.state.value === "ready" && !!settings;
  const own = modelsStore().installedList().filter((m) => !isSystemModel(m));
  return (
    <SettingsGroup id="models" title={settingsText.sections.models} page>
      <SettingRow id="models-link" label={t.library} hint={t.libraryHint}>
        <LinkButton href="#/models" id="models-link" data-testid="models-link">{t.openModels}</LinkButton>
      </SettingRow>
      {own.length ? (
        <SettingRow id="model-settings" stacked label={modelSettingsText.modelRow} hint={modelSettingsText.modelRowHint}>
          <div class="model-settings-links">
            {own.map((m, i) => (
              <Button key={m.id} id={i === 0 ? "model-settings" : undefined} small data-testid="open-model-settings" data-model={m.id}
                onClick={() => openModelSettings(m.id)}>{fill(modelSettingsText.openFor, { name: displayName(m) })}</Button>
            ))}
          </div>
        </SettingRow>
      ) : null}
      <SettingRow id="models-show-larger" label={fill(t.showLarger, { device: thisMachine() })} hint={fill(t.showLargerHint, { device: possessive() })}>
        <Switch id="models-show-larger" testId="models-show-larger" checked={showLargerModels.value} label={fill(t.showLarger, { device: thisMachine() })}
          onChange={(v) => setShowLargerModels(v)} />
      </SettingRow>
      {SWITCHES.map(([id, key, label, hint]) => (
        <SettingRow key={id} id={id} label={t[label]} hint={t[hint]}>
          <Switch id={id} testId={id} checked={settings?.[key] !== false} disabled={!usable} label={t[label]}
            onChange={(v) => store.update({ [key]: v })} />
        </SettingRow>
      ))}
      <ModelSettingsPage />
    </SettingsGroup>
  );
}
