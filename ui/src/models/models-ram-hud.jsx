// The Models library's line of how much of this computer's usable memory
// its model takes, shown while the chat's on-device details are on.
import { chatText as t } from "../strings/tables/chat.js";
import { telemetryHud } from "../state/prefs.js";
import { engineState } from "../state/engine.js";
import { settingsStore } from "../state/settings.js";
import { ramHudView } from "../chat/telemetry.js";
import { displayName } from "./names.js";

export function ModelsRamHud({ installed, hardware }) {
  if (!telemetryHud.value) return null;
  const view = ramHudView({
    installed, engine: engineState.value, defaultModel: settingsStore().settings.value?.defaultModel ?? null,
    usableRam: Number(hardware?.usableRam) || null, nameOf: displayName,
  });
  if (!view) return null;
  return (
    <div class="models-ram-hud muted small" role="status" aria-label={t.ramHudTitle} data-testid="models-ram-hud">
      <span class={view.loaded ? "ram-dot live" : "ram-dot"} aria-hidden="true">●</span>
      <strong>{t.ramHudTitle}</strong>
      <span data-testid="models-ram-line">{view.line}</span>
      <meter min="0" max="100" value={view.percent} aria-label={view.label} data-testid="models-ram-meter"
        data-tight={view.tight ? "true" : undefined} />
      <span>{view.percentText}</span>
    </div>
  );
}
