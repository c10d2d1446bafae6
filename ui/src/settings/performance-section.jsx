// The performance section: the thermal guard, which decides whether
// critical heat stops a streaming reply or only warns in the chat, the
// idle unload (the same setting the general section shows), the device's
// heat and memory with what to do about them, and the local statistics:
// summary cards, the per-model chart and table and their reset.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { engineSettingsText } from "../strings/tables/engine-settings.js";
import { performanceText as p } from "../strings/tables/performance.js";
import { settingsText } from "../strings/tables/settings.js";
import { counted, fill } from "../strings/language.js";
import { Button, LinkButton, Select, Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { thermalGuard, setThermalGuard } from "../state/prefs.js";
import { engineState, unloadEngine } from "../state/engine.js";
import { appClient } from "../ipc/client.js";
import { layout } from "../state/layout.js";
import { modelsStore } from "../models/stores.js";
import { displayName, formatSize } from "../models/names.js";
import { chatStore, heatNotice } from "../chat/chat-app.js";
import { perfStore } from "./perf-store.js";
import { speedText, summarize, tokensText, ttftText, voiceSummary } from "./perf-stats.js";
import { idleOptions } from "./basic-rules.js";
import { chartRows, CHART, headroom, shownLevel, smallerModel } from "./perf-health.js";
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

const DEVICE_SPEECH = ["apple-on-device", "android-on-device", "windows-on-device", "device-speech"];

function VoiceSpeed({ stats }) {
  const v = voiceSummary(stats);
  const card = (id, title, times) => {
    const shown = ttftText(times.median);
    const avg = ttftText(times.mean);
    return <Card id={id} title={title} value={shown.value} unit={shown.unit} line={times.mean === null ? "" : fill(p.voiceAvg, { avg: `${avg.value} ${avg.unit}`.trim() })} />;
  };
  const engine = v.engine === null ? "-" : DEVICE_SPEECH.includes(v.engine) ? p.voiceBuiltIn : v.engine;
  return (
    <section class="perf-voice" aria-labelledby="perf-voice-title" data-testid="perf-voice">
      <h2 id="perf-voice-title">{p.voiceTitle} {v.count ? <span class="pill" data-testid="perf-voice-count">{counted(p.voiceTurnOne, p.voiceTurnMany, v.count)}</span> : null}</h2>
      <p class="muted">{p.voiceLead}</p>
      {v.count === 0 ? <p class="muted" data-testid="perf-voice-none">{p.voiceNone}</p> : (
        <div class="perf-cards">
          {card("perf-voice-stt", p.voiceStt, v.stt)}
          {card("perf-voice-first", p.voiceFirst, v.first)}
          {card("perf-voice-total", p.voiceTotal, v.total)}
          <Card id="perf-voice-engine" title={p.voiceEngine} value={engine} unit="" line="" />
        </div>
      )}
    </section>
  );
}

// The open chat's finished replies that are not counted yet (a reply still
// streaming is counted when it ends).
function recordOpenChat() {
  const chat = chatStore();
  const active = chat.activeReply.peek();
  const live = active && !active.stream.closed.peek() ? active.messageId : null;
  const installed = chat.installedModels.peek();
  for (const m of chat.messages.peek()) {
    if (m?.role !== "assistant" || !m.id || m.id === live) continue;
    const model = installed.find((x) => x.id === m.modelRef?.model);
    perfStore().record(m, chat.replyTiming(m.id), model ? displayName(model) : null);
  }
}

const within = (promise, ms = 4000) => Promise.race([promise, new Promise((resolve) => setTimeout(resolve, ms))]).catch(() => {});
const two = (n) => String(n).padStart(2, "0");

// Heat, the hardware and the installed list, each bounded; a newer refresh
// supersedes an older one's busy flag.
function useRefresh() {
  const [busy, setBusy] = useState(false);
  const [at, setAt] = useState(null);
  const gen = useRef(0);
  const run = async (manual) => {
    const mine = ++gen.current;
    const started = Date.now();
    if (manual) setBusy(true);
    const models = modelsStore();
    recordOpenChat();
    const work = [perfStore().readHeat((cmd, args) => appClient.call(cmd, args))];
    if (!models.hardware.peek().value) work.push(within(models.loadHardware()));
    if (!models.installedList().length) work.push(within(models.loadInstalled()));
    await Promise.all(work);
    recordOpenChat();
    if (!manual || mine !== gen.current) return;
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, 300 - (Date.now() - started))));
    if (mine !== gen.current) return;
    const d = new Date();
    setAt(`${two(d.getHours())}:${two(d.getMinutes())}`);
    setBusy(false);
  };
  // Before the first paint: the readings are drawn in that frame.
  useLayoutEffect(() => { run(false); }, []);
  return { busy, at, refresh: () => run(true) };
}

function Toolbar({ busy, at, refresh }) {
  return (
    <div class="perf-toolbar" data-testid="perf-toolbar">
      <span class="pill">{p.onDevicePill}</span>
      {at ? <span class="muted" data-testid="perf-refreshed">{fill(p.refreshedAt, { time: at })}</span> : null}
      <Button small data-testid="perf-refresh" aria-label={p.refreshLabel} disabled={busy} onClick={refresh}>{busy ? p.refreshing : p.refresh}</Button>
    </div>
  );
}

function ThermalHealth({ level, paused, smaller, loadedName }) {
  const [switching, setSwitching] = useState(false);
  const [unloading, setUnloading] = useState(false);
  const [line, setLine] = useState(null);
  const [open, setOpen] = useState(level === "warm" || level === "hot");
  useEffect(() => setOpen(level === "warm" || level === "hot"), [level]);
  const name = smaller ? displayName(smaller) : null;
  const switchTo = async () => {
    setSwitching(true);
    setLine(null);
    const chat = chatStore();
    await chat.chooseModel(smaller.id);
    // A refused switch puts the chat's choice back.
    const failed = chat.selectedModelKey.peek() !== smaller.id && chat.deferredModelSwitch.peek()?.modelId !== smaller.id;
    setLine(failed ? { error: true, text: fill(p.switchFailed, { name }) } : { text: fill(p.switched, { name }) });
    setSwitching(false);
  };
  const unload = async () => {
    setUnloading(true);
    setLine(null);
    if (await unloadEngine(appClient)) setLine({ text: p.unloaded });
    setUnloading(false);
  };
  return (
    <section class="perf-thermal" aria-labelledby="perf-thermal-title" data-testid="perf-thermal" data-level={level}>
      <h2 id="perf-thermal-title" aria-label={p.thermalLabel}>{p.thermal}</h2>
      <div class="perf-banner" data-level={level}>
        <span class="pill" data-testid="perf-heat-level">{p.levels[level]}</span>
        <p><strong>{p.headlines[level]}</strong></p>
        <p class="muted">{p.details[level]}{paused ? ` ${p.pausedNote}` : ""}</p>
        <div class="perf-actions">
          {smaller ? (
            <Button small data-testid="perf-switch" disabled={switching} onClick={switchTo}>{switching ? p.switching : fill(p.switchTo, { name })}</Button>
          ) : null}
          {loadedName ? (
            <Button small kind="quiet" data-testid="perf-unload" disabled={unloading} onClick={unload}>{unloading ? p.unloading : p.unload}</Button>
          ) : null}
        </div>
        {line ? <p role={line.error ? "alert" : "status"} class={line.error ? "setting-error" : "muted"} data-testid="perf-action-line">{line.text}</p> : null}
      </div>
      <details open={open} data-testid="perf-tips" onToggle={(e) => setOpen(e.currentTarget.open)}>
        <summary>{p.tipsTitle}</summary>
        <ul>{p.tips.map((tip) => <li key={tip}>{tip}</li>)}</ul>
      </details>
      <p class="muted">{p.thermalNote}</p>
    </section>
  );
}

function MemoryCard({ room, loadedName }) {
  if (!room) return <Card id="perf-memory" title={p.memory} value="-" unit="" line={p.memoryUnknown} />;
  const used = room.used > 0 ? formatSize(room.used) : "0 MB";
  return (
    <div class="perf-card" data-testid="perf-memory" data-tight={room.tight ? "true" : "false"}>
      <p class="perf-card-title">{p.memory}<span class="pill">{room.tight ? p.memoryTight : p.comfortable}</span></p>
      <p class="perf-card-value"><strong data-testid="perf-memory-value">{used}</strong> {fill(p.ofUsable, { usable: formatSize(room.usable) })}</p>
      <meter min="0" max="100" value={room.pct} aria-label={fill(p.memoryMeter, { pct: room.pct })} />
      <p class="muted">{room.loaded ? fill(p.loadedLine, { name: loadedName, size: formatSize(room.loaded.size) }) : p.noneLoaded}</p>
    </div>
  );
}

// Wide: name, track and value on one line per model; on a phone the name
// and value sit above a track across the drawing.
function SpeedChart({ models, loaded, phone }) {
  const rows = chartRows(models, { loaded, phone });
  if (!rows.length) return null;
  const shape = phone ? CHART.phone : CHART.wide;
  const label = phone ? 8 : 170;
  const width = phone ? shape.width : label + shape.track + 90;
  const height = rows.length * shape.row;
  return (
    <svg class="perf-chart" data-testid="perf-chart" role="img" aria-label={p.chartLabel} width={width} height={height} viewBox={`0 0 ${width} ${height}`}>
      {rows.map((r) => {
        const barY = phone ? r.y + 28 : r.y + 10;
        const barH = phone ? 14 : shape.row - 20;
        const value = `${speedText(r.tps)} ${p.tokS}`;
        return (
          <g key={r.modelId} data-testid="perf-chart-row" data-model={r.modelId} data-loaded={r.loaded ? "true" : "false"}>
            <text x={phone ? label : 0} y={phone ? r.y + 18 : r.y + shape.row / 2 + 5} class="perf-chart-name">{r.name}</text>
            <rect x={label} y={barY} width={shape.track} height={barH} rx="4" class="perf-chart-track" />
            <rect x={label} y={barY} width={r.width} height={barH} rx="4" class={r.loaded ? "perf-chart-bar is-loaded" : "perf-chart-bar"} />
            <text x={phone ? label + shape.track : label + shape.track + 8} y={phone ? r.y + 18 : r.y + shape.row / 2 + 5}
              text-anchor={phone ? "end" : "start"} class="perf-chart-value">{value}</text>
          </g>
        );
      })}
    </svg>
  );
}

function ModelCards({ models, loaded }) {
  return (
    <ul class="perf-model-cards" aria-label={p.tableLabel} data-testid="perf-model-cards">
      {models.map((m) => {
        const first = ttftText(m.medianTtft);
        return (
          <li key={m.modelId} class="perf-card" data-testid="perf-model" data-model={m.modelId}>
            <p class="perf-card-title">{m.name}{m.modelId === loaded ? <span class="pill" data-testid="perf-loaded-tag">{p.loadedTag}</span> : null}</p>
            <dl>
              <dt>{p.colAvg}</dt><dd>{m.avgTps === null ? "-" : `${speedText(m.avgTps)} ${p.tokS}`}</dd>
              <dt>{p.colFirst}</dt><dd>{first.value === "-" ? "-" : `${first.value} ${first.unit}`}</dd>
              <dt>{p.colTokens}</dt><dd>{m.turns ? tokensText(m.tokens) : "-"}</dd>
              <dt>{p.colTurns}</dt><dd data-testid="perf-model-turns">{m.turns ? m.turns : p.speedTestTurns}</dd>
            </dl>
          </li>
        );
      })}
    </ul>
  );
}

function Stats() {
  const stats = perfStore().stats.value;
  const models = modelsStore();
  const [confirming, setConfirming] = useState(false);
  const [status, setStatus] = useState(null);
  const { busy, at, refresh } = useRefresh();
  const phone = layout.value.width === "phone";
  const benches = models.installedList().map((m) => ({ id: m.id, name: displayName(m), bench: m.bench }));
  const sum = summarize(stats, benches);
  const e = engineState.value;
  const loaded = e.type === "ready" ? e.model : null;
  const ttft = ttftText(sum.medianTtft);
  const installed = models.installedList();
  const loadedName = loaded ? sum.models.find((m) => m.modelId === loaded)?.name ?? models.nameFor(loaded) : null;
  const room = headroom(models.hardware.value.value, e, installed);
  const shown = shownLevel(heatNotice().notice.value, perfStore().heat.value.level);
  const chat = chatStore();
  const smaller = shown.level === "warm" || shown.level === "hot" || room?.tight
    ? smallerModel({ engine: e, chosen: chat.selectedModelKey.value || null, defaultModel: settingsStore().settings.value?.defaultModel ?? null,
      models: installed.length ? installed : chat.usableModels.value })
    : null;
  const speedLine = sum.avgTps === null ? p.noSpeed : loadedName && sum.models.length <= 1 ? fill(p.active, { name: loadedName }) : sum.fromBench ? p.fromTest : turnsLine(sum.turns);
  const reset = () => {
    const open = chatStore().messages.peek().filter((m) => m.role === "assistant").map((m) => m.id);
    perfStore().reset(open);
    setConfirming(false);
    setStatus(p.cleared);
  };
  return (
    <>
      <Toolbar busy={busy} at={at} refresh={refresh} />
      <ThermalHealth level={shown.level} paused={shown.paused} smaller={smaller} loadedName={e.type === "ready" || e.type === "starting" ? loadedName ?? e.model : null} />
      <section class="perf-cards" aria-label={p.summary} data-testid="perf-summary">
        <Card id="perf-avg-speed" title={p.avgSpeed} chip={p.allTime} value={speedText(sum.avgTps)} unit={p.tokS} line={speedLine} />
        <Card id="perf-first-token" title={p.medianFirst} value={ttft.value} unit={ttft.unit} line={sum.medianTtft === null ? p.noLatency : p.firstWord} />
        <Card id="perf-tokens" title={p.tokens} chip={p.allTime} value={tokensText(sum.tokens)} unit="" line={sum.turns ? turnsLine(sum.turns) : p.computedHere} />
        <MemoryCard room={room} loadedName={loadedName} />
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
          <>
          <SpeedChart models={sum.models} loaded={loaded} phone={phone} />
          {phone ? <ModelCards models={sum.models} loaded={loaded} /> : (
          <table class="perf-table" aria-label={p.tableLabel} data-testid="perf-table">
            <thead><tr><th scope="col">{p.colModel}</th><th scope="col">{p.colAvg}</th><th scope="col">{p.colFirst}</th><th scope="col">{p.colTokens}</th><th scope="col">{p.colTurns}</th></tr></thead>
            <tbody>
              {sum.models.map((m) => {
                const first = ttftText(m.medianTtft);
                return (
                  <tr key={m.modelId} data-testid="perf-model" data-model={m.modelId}>
                    <td>{m.name}{m.modelId === loaded ? <span class="pill" data-testid="perf-loaded-tag"> {p.loadedTag}</span> : null}</td>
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
          </>
        )}
      </section>
      <VoiceSpeed stats={stats} />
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
    <SettingsGroup id="performance" title={p.title} lead={p.lead} page>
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
