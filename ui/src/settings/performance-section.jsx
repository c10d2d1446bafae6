// The performance section: the thermal guard, which decides whether
// critical heat stops a streaming reply or only warns in the chat.
import { engineSettingsText, settingsText } from "../strings/tables.js";
import { Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { thermalGuard, setThermalGuard } from "../state/prefs.js";

export function PerformanceSection() {
  const t = engineSettingsText;
  return (
    <SettingsGroup id="performance" title={settingsText.sections.performance} page>
      <SettingRow id="perf-thermal-guard" label={t.thermalGuard} hint={t.thermalGuardHint}>
        <Switch id="perf-thermal-guard" testId="perf-thermal-guard" checked={thermalGuard.value} label={t.thermalGuard}
          onChange={(v) => setThermalGuard(v)} />
      </SettingRow>
    </SettingsGroup>
  );
}
