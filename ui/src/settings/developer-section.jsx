// The developer section: sharing the installed models with other apps on
// this computer through the local API, and the app log.
import { signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { developerText } from "../strings/tables/developer.js";
import { settingsText } from "../strings/tables/settings.js";
import { fill, currentLanguage } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button, Switch, TextField } from "../components/controls.jsx";
import { useSaveOnBlur } from "../chat/key-settle.js";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { copyText } from "../components/clipboard.js";
import { settingsStore } from "../state/settings.js";
import { call, invoke, sameAnswer } from "../ipc/client.js";
import { settingsErrorText } from "../ipc/errors.js";
import { diagnosticsOn, ringVersion, setDiagnosticsOn, traceLines, clearTrace, report, snapshot } from "../platform/diagnostics.js";
import { baseAddress, displayLines, fileName, portFrom, startFailure, stopFailure, storedPort } from "./developer-rules.js";
import { WebhooksBlock } from "../extensions/webhooks-block.jsx";
import { AppModels, KeysBlock, developerKeysStore } from "./developer-keys.jsx";

const TABS = ["api", "logs"];
// Kept across visits, so the tab a person chose is the one they come back to.
const tab = signal("api");
const LOG_ROWS = ["app-logs-row", "detailed-diagnostics-row"];
// The last answers, kept across visits: an open draws them in its first
// frame, reads again, and redraws only what the new answer changed.
const apiStatus = signal(null);
const appLog = signal({ state: "loading", lines: [], error: null });

let statusAsked = false;
const readStatus = async () => {
  statusAsked = true;
  try { apiStatus.value = await call("local_api_status"); } catch { apiStatus.value = null; }
};

let logRead = null;
export function readAppLog() {
  const before = appLog.peek();
  if (before.state !== "ready") appLog.value = { ...before, state: "loading" };
  logRead ??= call("logs_list").then((answer) => {
    const lines = Array.isArray(answer?.lines) ? answer.lines : [];
    const kept = appLog.peek();
    if (kept.state !== "ready" || !sameAnswer(kept.lines, lines)) appLog.value = { state: "ready", lines, error: null };
  }, (error) => {
    appLog.value = { state: "failed", lines: [], error: settingsErrorText(error) };
  }).finally(() => { logRead = null; });
  return logRead;
}

// The readings of the developer section and of the app log, asked for
// once before either is first opened.
export function readDeveloperAhead() {
  if (!statusAsked) readStatus();
  if (appLog.peek().state === "loading" && !logRead) readAppLog();
  if (developerKeysStore().state.peek().status === "idle") developerKeysStore().load();
}

// A search jump to a row of the logs tab opens that tab first.
export function showDeveloperRow(element) {
  if (element) tab.value = LOG_ROWS.includes(element) ? "logs" : "api";
}

function useCopyMark(ms = 2000) {
  const [mark, setMark] = useState(null);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = (value) => {
    clearTimeout(timer.current);
    setMark(value);
    timer.current = setTimeout(() => setMark(null), ms);
  };
  return [mark, show];
}

function LocalApi() {
  const t = developerText;
  const store = settingsStore();
  const settings = store.settings.value;
  const usable = store.state.value === "ready" && !!settings;
  const enabled = settings?.localServer?.enabled === true;
  const port = storedPort(settings);
  const status = apiStatus.value;
  const [phase, setPhase] = useState(null);
  const [failure, setFailure] = useState(null);
  const [portText, setPortText] = useState(null);
  const [portError, setPortError] = useState(false);
  const [copied, markCopied] = useCopyMark();
  const keys = developerKeysStore();
  // Asked before the first paint: the answers are drawn in that frame.
  useLayoutEffect(() => { readStatus(); keys.load(); }, []);

  // One change at a time; the failure remembers its direction for "Try again".
  const write = async (next, direction) => {
    setPhase(direction);
    setFailure(null);
    const ok = await store.update({ localServer: next });
    const error = ok ? null : store.error.peek();
    // The section says it in its own words; the page-wide notice would repeat it.
    if (!ok) store.error.value = null;
    await Promise.all([readStatus(), keys.load()]);
    setPhase(null);
    if (ok) {
      if (direction === "starting") document.getElementById("local-server")?.focus();
      return;
    }
    const text = direction === "stopping" ? stopFailure(error, t) : startFailure(error, next.port, t);
    setFailure({ text, next, direction });
    if (direction !== "stopping") requestAnimationFrame(() => document.getElementById("local-api-port")?.focus());
  };
  const toggle = () => write({ enabled: !enabled, port }, enabled ? "stopping" : "starting");
  const commitPort = () => {
    if (portText === null) return;
    const n = portFrom(portText);
    if (n === null) return setPortError(true);
    setPortError(false);
    setPortText(null);
    if (n === port) return;
    write({ enabled, port: n }, "restarting");
  };

  const portOnBlur = useSaveOnBlur(() => commitPort());
  const running = status?.running === true;
  let line;
  if (!usable) line = t.statusReading;
  else if (phase) line = { starting: t.statusStarting, restarting: t.statusRestarting, stopping: t.statusStopping }[phase];
  else if (running) line = fill(t.statusOn, { device: thisMachine(), address: status.address || `http://127.0.0.1:${port}/v1` });
  else line = t.statusOff;
  // On but not running: the server's own error is the start failure.
  const shownFailure = failure?.text ?? (!phase && enabled && !running && status?.error ? startFailure(status.error, port, t) : null);
  const base = baseAddress(status, port);
  const addresses = [["openai", t.openAi, `${base}/v1`], ["anthropic", t.anthropic, base]];

  return (
    <div role="tabpanel" id="developer-panel-api" aria-labelledby="developer-tab-api" data-testid="developer-api">
      <p class="settings-para">{fill(t.apiNote, { device: thisMachine() })}</p>
      <SettingRow id="local-server" label={fill(t.serverLabel, { device: thisMachine() })} hint={fill(t.serverHint, { device: thisMachine() })}>
        <Switch id="local-server" testId="local-server" checked={enabled} disabled={!usable || !!phase}
          label={fill(t.serverLabel, { device: thisMachine() })} onChange={toggle} />
      </SettingRow>
      <SettingRow id="local-api-port" label={t.portLabel} hint={t.portHint} error={portError ? t.portError : null}>
        <TextField id="local-api-port" data-testid="local-api-port" inputMode="numeric" value={portText ?? String(port)}
          disabled={!usable || !!phase} aria-invalid={portError ? "true" : undefined}
          aria-describedby={portError ? "local-api-port-error" : "local-api-port-hint"}
          onInput={(e) => { setPortText(e.currentTarget.value); setPortError(false); }}
          onBlur={portOnBlur}
          onKeyDown={(e) => { if (e.key === "Enter") { e.preventDefault(); commitPort(); } }} />
      </SettingRow>
      <p role="status" class="settings-para" data-testid="local-api-status">{line}</p>
      {shownFailure ? (
        <div class="settings-error" role="alert" data-testid="local-api-failure">
          <p>{shownFailure}</p>
          {failure ? <Button small onClick={() => write(failure.next, failure.direction)}>{t.tryAgain}</Button> : null}
        </div>
      ) : null}
      <h3 class="settings-subhead">{t.addresses}</h3>
      {addresses.map(([id, label, address]) => (
        <div key={id} class="dev-address">
          <span>{label}</span>
          <code dir="ltr" data-testid={`local-api-address-${id}`}>{address}</code>
          <Button small disabled={!running} data-testid={`local-api-copy-${id}`}
            onClick={() => copyText(address).then(() => markCopied(id), () => {})}>
            {copied === id ? `✓ ${t.copied}` : t.copy}
          </Button>
        </div>
      ))}
      <p class="muted">{t.sameKeys}</p>
      <KeysBlock sharing={enabled} usable={usable} />
      <AppModels loadFailure={status?.loadFailure ?? null} />
    </div>
  );
}

function snapshotOptions() {
  const store = settingsStore();
  return { version: store.version.peek() ?? "", buildSha: store.buildInfo.peek()?.commit ?? "" };
}

export function AppLogs() {
  const t = developerText;
  const log = appLog.value;
  const [copy, markCopy] = useCopyMark(2200);
  const [saved, setSaved] = useState(null);
  const on = diagnosticsOn.value;
  ringVersion.value;
  const load = () => readAppLog();
  // Read again on every open; the kept lines are drawn meanwhile.
  useLayoutEffect(() => {
    load();
    const store = settingsStore();
    if (!store.buildInfo.peek()) store.loadBuildInfo?.();
  }, []);
  const lines = displayLines(log.lines);
  const trace = on ? traceLines() : [];
  const doCopy = async () => {
    try {
      await copyText(report(lines, snapshotOptions(), { language: currentLanguage() }));
      markCopy("ok");
    } catch {
      markCopy("failed");
    }
  };
  const save = async () => {
    setSaved(null);
    let path;
    try {
      path = await invoke("plugin:dialog|save", { options: { title: t.saveTitle, defaultPath: "tolvar-log.txt", filters: [{ name: "Text", extensions: ["txt"] }] } });
    } catch (error) {
      return setSaved({ error: settingsErrorText(error) });
    }
    if (!path) return;
    try {
      await call("logs_save", { destination: path, extraLines: snapshot(snapshotOptions(), { language: currentLanguage() }) });
      setSaved({ file: fileName(path) });
    } catch (error) {
      setSaved({ error: settingsErrorText(error) });
    }
  };
  return (
    <section id="app-logs-row" class="al-storage-card" data-testid="app-logs" aria-labelledby="app-logs-title" tabIndex={-1}>
      <h2 id="app-logs-title">{t.logsTitle}</h2>
      <p class="muted">{t.logsLead}</p>
      {log.state === "failed" ? (
        <div class="settings-error" role="alert" data-testid="app-logs-error">
          <p>{log.error}</p>
          <Button small onClick={load}>{t.tryAgain}</Button>
        </div>
      ) : log.state === "ready" && lines.length === 0 ? (
        <p data-testid="app-logs-empty">{t.logsEmpty}</p>
      ) : (
        <pre class="dev-log" dir="ltr" data-testid="app-logs-lines" tabIndex={0}>{lines.join("\n")}</pre>
      )}
      <div class="al-buttons">
        <Button small data-testid="app-logs-copy" disabled={lines.length === 0 && trace.length === 0} onClick={doCopy}>
          {copy === "ok" ? t.copied : t.copy}
        </Button>
        <Button small id="app-logs-save" data-testid="app-logs-save" onClick={save}>{t.save}</Button>
      </div>
      <div role="status">
        {copy === "failed" ? <p class="setting-error" data-testid="app-logs-copy-failed">{t.copyFailed}</p> : null}
        {saved?.file ? <p data-testid="app-logs-saved">{fill(t.saved, { file: saved.file })}</p> : null}
      </div>
      {saved?.error ? <p class="setting-error" role="alert" data-testid="app-logs-save-error">{saved.error}</p> : null}
      <SettingRow id="detailed-diagnostics" label={t.detailed} hint={t.detailedHint}>
        <Switch id="detailed-diagnostics" checked={on} label={t.detailed} onChange={(v) => setDiagnosticsOn(v)} />
      </SettingRow>
      {on ? (
        <div data-testid="session-trace">
          <h3 class="settings-subhead">{t.trace}</h3>
          {trace.length === 0 ? <p class="muted">{t.traceEmpty}</p> : (
            <pre class="dev-log" dir="ltr">{trace.slice(0, 60).join("\n")}</pre>
          )}
          <Button small onClick={clearTrace}>{t.clearTrace}</Button>
        </div>
      ) : null}
    </section>
  );
}

export function DeveloperSection() {
  const t = developerText;
  const current = TABS.includes(tab.value) ? tab.value : "api";
  const keys = (e) => {
    const rtl = document.documentElement.dir === "rtl";
    const step = { ArrowRight: rtl ? -1 : 1, ArrowLeft: rtl ? 1 : -1 }[e.key];
    let next = null;
    if (step) next = TABS[(TABS.indexOf(current) + step + TABS.length) % TABS.length];
    else if (e.key === "Home") next = TABS[0];
    else if (e.key === "End") next = TABS[TABS.length - 1];
    if (!next) return;
    e.preventDefault();
    tab.value = next;
    requestAnimationFrame(() => document.getElementById(`developer-tab-${next}`)?.focus());
  };
  const label = { api: t.tabApi, logs: t.tabLogs };
  return (
    <SettingsGroup id="developer" title={settingsText.sections.developer} page plain>
      <p class="settings-para" data-testid="developer-banner">{fill(t.banner, { device: thisMachine() })}</p>
      <div role="tablist" aria-label={t.tabs} class="dev-tabs" onKeyDown={keys}>
        {TABS.map((x) => (
          <button type="button" role="tab" key={x} id={`developer-tab-${x}`} data-testid={`developer-tab-${x}`}
            aria-selected={x === current ? "true" : "false"} aria-controls={`developer-panel-${x}`} tabIndex={x === current ? 0 : -1}
            class="btn btn-quiet btn-small" onClick={() => { tab.value = x; }}>
            {label[x]}
          </button>
        ))}
      </div>
      {current === "api" ? <LocalApi /> : (
        <div role="tabpanel" id="developer-panel-logs" aria-labelledby="developer-tab-logs"><AppLogs /></div>
      )}
      <WebhooksBlock />
    </SettingsGroup>
  );
}
