// The tool log in the privacy settings: every action a tool took, newest
// first, read again each time the section opens.
import { useLayoutEffect, useMemo } from "preact/hooks";
import { toolsText } from "../strings/tables.js";
import { currentLanguage } from "../strings/language.js";
import { Button } from "../components/controls.jsx";
import { toolApprovalClient } from "../ipc/client.js";
import { createToolLog, metaLine } from "./tool-log.js";
import "./tools.css";

function when(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n)) return "";
  return new Date(n).toLocaleString(currentLanguage(), { dateStyle: "medium", timeStyle: "short" });
}

function Row({ row, t }) {
  return (
    <li class="tool-log-row" data-testid="tool-log-row" data-status={row.status}>
      <header>
        <strong>{row.title}</strong>
        <span class="tool-log-status" data-testid="tool-log-status">{t.status[row.status] ?? row.status}</span>
      </header>
      <p>{row.summary}</p>
      <p class="muted" data-testid="tool-log-meta">{metaLine(row, t, when)}</p>
      {row.resultSummary ? <p data-testid="tool-log-result"><strong>{t.result}:</strong> {row.resultSummary}</p> : null}
      <details>
        <summary>{t.details}</summary>
        <pre dir="ltr">{row.arguments}</pre>
      </details>
    </li>
  );
}

export function ToolLogSection() {
  const t = toolsText.log;
  const log = useMemo(() => createToolLog(toolApprovalClient.call, () => toolsText.log), []);
  // Read before the first paint, so its answer lands in that frame.
  useLayoutEffect(() => { log.load(); }, [log]);
  const rows = log.rows.value;
  const clearing = log.clearing.value;
  return (
    <section class="tool-log" data-testid="tool-log" aria-labelledby="tool-log-title">
      <h3 id="tool-log-title" class="settings-subhead">{t.title}</h3>
      <p class="settings-para">{t.lead}</p>
      {log.loading.value && rows.length === 0 ? <p role="status" data-testid="tool-log-loading">{t.loading}</p> : null}
      {log.failed.value ? (
        <p role="alert" class="error-line" data-testid="tool-log-error">
          {t.readFailed} <Button small onClick={log.load} data-testid="tool-log-retry">{t.retry}</Button>
        </p>
      ) : null}
      {!log.loading.value && !log.failed.value && rows.length === 0 ? <p data-testid="tool-log-empty">{t.empty}</p> : null}
      {rows.length ? <ul class="tool-log-list" data-testid="tool-log-rows">{rows.map((row) => <Row key={row.id} row={row} t={t} />)}</ul> : null}
      <div class="tool-log-actions">
        {log.more.value ? <Button small disabled={log.busy.value} onClick={log.older} data-testid="tool-log-older">{t.older}</Button> : null}
        <Button small kind="danger" disabled={clearing || log.busy.value || rows.length === 0} onClick={log.clear} data-testid="tool-log-clear">
          {clearing ? t.clearing : t.clear}
        </Button>
      </div>
      {log.note.value ? <p role="status" data-testid="tool-log-note">{log.note.value}</p> : null}
    </section>
  );
}
