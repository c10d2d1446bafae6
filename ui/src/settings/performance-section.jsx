// The performance section: the thermal guard, which decides whether
// critical heat stops a streaming reply or only warns in the chat, the
// idle unload (the same setting the general section shows), and the
// local statistics: summary cards, the per-model table and their reset.
import { useEffect, useState } from "preact/hooks";
import { engineSettingsText, performanceText as p, settingsText } from "../strings/tables.js";
import { counted, fill } from "../strings/language.js";
import { Button, LinkButton, Select, Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { thermalGuard, setThermalGuard } from "../state/prefs.js";
import { engineState } from "../state/engine.js";
import { modelsStore } from "../models/stores.js";
import { displayName } from "../models/names.js";
import { chatStore } from "../chat/chat-app.js";
import { perfStore } from "./perf-store.js";
import { speedText, summarize, tokensText, ttftText } from "./perf-stats.js";
import { idleOptions } from "./basic-rules.js";
import { settingsStore } from "../state/settings.js";
import "./performance.css";

const turnsLine = (n) => counted(p.turnsOne, p.turnsMany, n);

function Card({ id, title, chip, value, unit, line }) {
  return (
    <div class="perf-card" data-testid={id}>
      <p class="perf-card-title">{title}{chip ? <span class="pill">{chip}</span> : null}</p>
      <p class="perf-card-value"><strong data-testid={`${id}-value`}>{value}</strong> {unit}</p>
      <p class="muted">{line}</p>
    </div>
  );
}

function Stats() {
  const stats = perfStore().stats.value;
  const models = modelsStore();
  const [confirming, setConfirming] = useState(false);
  const [status, setStatus] = useState(null);
  useEffect(() => {
    if (models.installed.peek().state === "idle") models.loadInstalled();
  }, []);
  const benches = models.installedList().map((m) => ({ id: m.id, name: displayName(m), bench: m.bench }));
  const sum = summarize(stats, benches);
  const e = engineState.value;
  const loaded = e.type === "ready" ? e.model : null;
  const ttft = ttftText(sum.medianTtft);
  const loadedName = loaded ? sum.models.find((m) => m.modelId === loaded)?.name ?? models.nameFor(loaded) : null;
  const speedLine = sum.avgTps === null ? p.noSpeed : loadedName && sum.models.length <= 1 ? fill(p.active, { name: loadedName }) : sum.fromBench ? p.fromTest : turnsLine(sum.turns);
  const reset = () => {
    const open = chatStore().messages.peek().filter((m) => m.role === "assistant").map((m) => m.id);
    perfStore().reset(open);
    setConfirming(false);
    setStatus(p.cleared);
  };
  return (
    <>
      <section class="perf-cards" aria-label={p.summary} data-testid="perf-summary">
        <Card id="perf-avg-speed" title={p.avgSpeed} chip={p.allTime} value={speedText(sum.avgTps)} unit={p.tokS} line={speedLine} />
        <Card id="perf-first-token" title={p.medianFirst} value={ttft.value} unit={ttft.unit} line={sum.medianTtft === null ? p.noLatency : p.firstWord} />
        <Card id="perf-tokens" title={p.tokens} chip={p.allTime} value={tokensText(sum.tokens)} unit="" line={sum.turns ? turnsLine(sum.turns) : p.computedHere} />
      </section>
      <section class="perf-models" aria-labelledby="perf-models-title">
        <h2 id="perf-models-title">{p.perModel}</h2>
        <p class="muted">{p.perModelLead}</p>
        {sum.models.length === 0 ? (
          <div data-testid="perf-no-models">
            <p><strong>{p.noModels}</strong></p>
            <p class="muted">{p.noModelsBody}</p>
            <LinkButton href="#/models">{p.openModels}</LinkButton>
          </div>
        ) : (
          <table class="perf-table" aria-label={p.tableLabel} data-testid="perf-table">
            <thead><tr><th scope="col">{p.colModel}</th><th scope="col">{p.colAvg}</th><th scope="col">{p.colFirst}</th><th scope="col">{p.colTokens}</th><th scope="col">{p.colTurns}</th></tr></thead>
            <tbody>
              {sum.models.map((m) => {
                const first = ttftText(m.medianTtft);
                return (
                  <tr key={m.modelId} data-testid="perf-model" data-model={m.modelId}>
                    <td>{m.name}</td>
                    <td>{m.avgTps === null ? "-" : `${speedText(m.avgTps)} ${p.tokS}`}</td>
                    <td>{first.value === "-" ? "-" : `${first.value} ${first.unit}`}</td>
                    <td>{m.turns ? tokensText(m.tokens) : "-"}</td>
                    <td data-testid="perf-model-turns">{m.turns ? m.turns : p.speedTestTurns}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </section>
      <section class="perf-local" aria-labelledby="perf-local-title">
        <h2 id="perf-local-title">{p.localData}</h2>
        <p class="muted">{p.localDataBody}</p>
        {confirming ? (
          <div role="alertdialog" aria-label={p.confirm} class="perf-confirm" data-testid="perf-confirm">
            <p>{p.confirm}</p>
            <Button kind="danger" autofocus data-testid="perf-clear" onClick={reset}>{p.clear}</Button>
            <Button kind="quiet" onClick={() => setConfirming(false)}>{p.cancel}</Button>
          </div>
        ) : (
          <Button data-testid="perf-reset" onClick={() => { setStatus(null); setConfirming(true); }}>{p.reset}</Button>
        )}
        {status ? <p role="status" data-testid="perf-status">{status}</p> : null}
        <p class="muted">{p.where}</p>
      </section>
    </>
  );
}

export function PerformanceSection() {
  const t = engineSettingsText;
  const g = settingsText.general;
  const store = settingsStore();
  const settings = store.settings.value;
  const idle = Number(settings?.idleUnloadMinutes ?? 0);
  return (
    <SettingsGroup id="performance" title={settingsText.sections.performance} page>
      <SettingRow id="perf-thermal-guard" label={t.thermalGuard} hint={t.thermalGuardHint}>
        <Switch id="perf-thermal-guard" testId="perf-thermal-guard" checked={thermalGuard.value} label={t.thermalGuard}
          onChange={(v) => setThermalGuard(v)} />
      </SettingRow>
      <SettingRow id="perf-idle-unload" label={g.idleUnload} hint={g.idleUnloadHint}>
        <Select id="perf-idle-unload" label={g.idleUnload} value={String(idle)} disabled={!settings}
          options={idleOptions(idle, g).map((o) => ({ value: String(o.value), label: o.label }))}
          onChange={(v) => store.update({ idleUnloadMinutes: Number(v) })} />
      </SettingRow>
      <Stats />
    </SettingsGroup>
  );
}
