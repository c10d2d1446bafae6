// The on-device details of a local reply: speed, time to first token, the
// token counts, load time and how much of the usable memory the model
// takes. Off unless the person turned it on; the facts never leave the page.
import { signal } from "@preact/signals";
import { chatText as t } from "../strings/tables/chat.js";
import { hudView } from "./telemetry.js";
import { telemetryHud, telemetryHudExpanded, setTelemetryHudExpanded } from "../state/prefs.js";

// The hardware facts, read once per window while the details are on.
export const hardware = signal(null);
let reading = null;
export function readHardwareOnce(call) {
  if (!telemetryHud.peek() || hardware.peek() || reading) return;
  reading = call("models_hardware", {}).then((hw) => { hardware.value = hw ?? null; }, () => {}).finally(() => { reading = null; });
}

export function TelemetryHud({ facts, live = false }) {
  const view = hudView({ ...facts, usableRam: Number(hardware.value?.usableRam) || null });
  const expanded = telemetryHudExpanded.value;
  if (!live && !view.any) return null;
  const toggle = (
    <button type="button" class="icon-btn hud-toggle" data-testid="telemetry-hud-toggle" aria-expanded={expanded ? "true" : "false"}
      aria-label={expanded ? t.hudCollapse : t.hudExpand} title={expanded ? t.hudCollapse : t.hudExpand}
      onClick={() => setTelemetryHudExpanded(!expanded)}>{expanded ? "▾" : "▸"}</button>
  );
  return (
    <div class="telemetry-hud muted small" data-testid={live ? "telemetry-hud-live" : "telemetry-hud"}
      role={live ? "status" : undefined} aria-live={live ? "polite" : undefined} data-expanded={expanded ? "true" : "false"}>
      {toggle}
      {live && expanded ? <span class="hud-live">{t.hudLive}</span> : null}
      {!expanded ? <span>{view.collapsed}</span> : (
        <>
          {view.speed ? <strong class="hud-primary">{view.speed}</strong> : null}
          {view.rest.map((text) => <span key={text}>{text}</span>)}
          {view.memory ? <span data-testid="telemetry-hud-memory">{view.memory}</span> : null}
          {view.meter ? (
            <meter class="hud-meter" min="0" max="100" value={view.meter.percent} aria-label={view.meter.label}
              data-tight={view.meter.tight ? "true" : undefined} />
          ) : null}
        </>
      )}
    </div>
  );
}
