// The tool log in the privacy settings: every action a tool took, newest
// first, read again each time the section opens.
import { useLayoutEffect } from "preact/hooks";
import { toolsText } from "../strings/tables/tools.js";
import { Button } from "../components/controls.jsx";
import { toolApprovalClient } from "../ipc/client.js";
import { createToolLog, metaLine } from "./tool-log.js";
import { toolTitle } from "./tool-names.js";
import "./tools.css";
import { intlLocale } from "../strings/formats.js";

function when(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n)) return "";
  return new Date(n).toLocaleString(intlLocale(), { dateStyle: "medium", timeStyle: "short" });
}

function Row({ row, t }) {
  return (
    <li class="tool-log-row" data-testid="tool-log-row" data-status={row.status}>
      <header>
        <strong>{toolTitle({ name: row.tool, title: row.title, source: row.source })}</strong>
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

// One log for the page, kept across visits: an open draws the rows read
// last in its first frame and reads them again.
let shared = null;
function toolLog() {
  shared ??= createToolLog(toolApprovalClient.call, () => toolsText.log);
  return shared;
}

export function readToolLogAhead() {
  const log = toolLog();
  if (!log.known.peek() && !log.loading.peek()) log.load();
}

export function ToolLogSection() {
  const t = toolsText.log;
  const log = toolLog();
  useLayoutEffect(() => {
    // A note of the last visit's clearing is not this visit's.
    log.note.value = null;
    log.load();
  }, []);
  const rows = log.rows.value;
  const clearing = log.clearing.value;
  const known = log.known.value;
  return (
    <section class="tool-log" data-testid="tool-log" aria-labelledby="tool-log-title">
      <h3 id="tool-log-title" class="settings-subhead">{t.title}</h3>
      <p class="settings-para">{t.lead}</p>
      {!known && rows.length === 0 ? <p role="status" data-testid="tool-log-loading">{t.loading}</p> : null}
      {log.failed.value ? (
        <p role="alert" class="error-line" data-testid="tool-log-error">
          {t.readFailed} <Button small onClick={log.load} data-testid="tool-log-retry">{t.retry}</Button>
        </p>
      ) : null}
      {known && !log.failed.value && rows.length === 0 ? <p data-testid="tool-log-empty">{t.empty}</p> : null}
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
