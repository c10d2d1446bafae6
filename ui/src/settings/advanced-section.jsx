// The advanced section: the memory ranking switch, the details of a start
// that could not open the data, storage protection's controls, the
// operations that did not finish, and the app log.
import { signal } from "@preact/signals";
import { useLayoutEffect } from "preact/hooks";
import { settingsText } from "../strings/tables/settings.js";
import { resetText } from "../strings/tables/reset.js";
import { Button, Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { copyText } from "../components/clipboard.js";
import { startupReport } from "../shell/startup-report.js";
import { call } from "../ipc/client.js";
import { settingsStore } from "../state/settings.js";
import { documentsStore } from "../memory/memory-app.js";
import { outcome } from "./startup-reading.js";
import { detailsText, operationLine, custodyIssues, usableName } from "./reset-rules.js";
import { storageProtection, readStorageProtection } from "./applock-section.jsx";
import { AppLogs } from "./developer-section.jsx";

const copied = signal(null);
const rechecking = signal(false);
const resumeNote = signal(null);

async function copyDetails(report) {
  const store = settingsStore();
  if (!store.version.peek()) await store.loadBuildInfo();
  const text = detailsText(report, { version: store.version.peek(), platform: typeof navigator === "undefined" ? "" : navigator.platform });
  try {
    await copyText(text);
    copied.value = "ok";
  } catch {
    copied.value = "failed";
  }
}

// The new custody record replaces the report's; a failed check leaves it.
async function recheck() {
  if (rechecking.peek()) return;
  rechecking.value = true;
  try {
    const custody = await call("custody_refresh");
    const report = startupReport.peek();
    if (report && custody && typeof custody === "object") startupReport.value = { ...report, custody };
  } catch {
    // The record already shown stands.
  } finally {
    rechecking.value = false;
  }
}

function Operation({ op }) {
  const r = resetText;
  const reading = op.operation_type === "extraction_run";
  const resume = () => {
    if (op.operation_type === "export") {
      resumeNote.value = { id: op.id, text: r.openingExport };
      window.location.hash = "#/settings/export";
    } else resumeNote.value = { id: op.id, text: r.noScreen };
  };
  return (
    <li data-testid={`interrupted-${op.id}`}>
      <p>{operationLine(op)}</p>
      {reading ? (
        <>
          <Button small onClick={() => {
            window.location.hash = "#/memory";
            // The memory view opens on its documents, where the reading starts again.
            document.dispatchEvent(new CustomEvent("tolvar:memory-link", { detail: { action: "documents", memoryId: "" } }));
          }}>{r.startAgain}</Button>
          <Button small onClick={() => {
            window.location.hash = "#/memory";
            documentsStore().startForgetDocument(op.entity_id, usableName(op.entity_name), { fromRecovery: true });
          }}>{r.forget}</Button>
        </>
      ) : <Button small onClick={resume}>{r.resume}</Button>}
      {resumeNote.value?.id === op.id ? <p role="status">{resumeNote.value.text}</p> : null}
    </li>
  );
}

export function AdvancedSection() {
  const r = resetText;
  const store = settingsStore();
  const settings = store.settings.value;
  const report = startupReport.value;
  const out = report ? outcome(report) : null;
  const schemaBlocked = out?.kind === "blocked" && out.reason === "schema";
  const custody = out?.kind === "operational" ? out.custody : null;
  const issues = custodyIssues(custody);
  const ops = out?.kind === "operational" ? out.operations : [];
  // Asked before the first paint, so the answer is drawn in that frame.
  useLayoutEffect(() => { readStorageProtection(); }, []);
  return (
    <SettingsGroup id="advanced" title={settingsText.sections.advanced} lead={r.advancedLead} page>
      <SettingRow id="memory-ranking" label={r.rankingLabel} hint={r.rankingHint}>
        <Switch id="memory-ranking" checked={settings?.memoryRecencyRanking !== false} disabled={!settings} label={r.rankingLabel}
          onChange={(v) => store.update({ memoryRecencyRanking: v })} />
      </SettingRow>
      {schemaBlocked ? (
        <section class="al-storage-card" data-testid="advanced-details">
          <Button data-testid="copy-details" onClick={() => copyDetails(report)}>{r.copyDetails}</Button>
          {copied.value ? <p role="status" data-testid="copy-details-status">{copied.value === "ok" ? r.copied : r.copyFailed}</p> : null}
        </section>
      ) : null}
      {!schemaBlocked && storageProtection.value === true && custody?.applicable ? (
        <section class="al-storage-card" data-testid="advanced-custody">
          <h2>{r.custodyTitle}</h2>
          {issues.length === 0 ? <p>{r.custodyVerified}</p> : (
            <>
              <p class="setting-error">{r.custodyWarning}</p>
              <ul>{issues.map((id) => <li key={id} data-testid={`custody-issue-${id}`}>{r.custodyIssues[id]}</li>)}</ul>
            </>
          )}
          <Button small disabled={rechecking.value} onClick={recheck} data-testid="custody-recheck">{r.recheck}</Button>
        </section>
      ) : null}
      {ops.length > 0 ? (
        <section class="al-storage-card" data-testid="interrupted-operations">
          <h2>{r.interruptedTitle}</h2>
          <p class="muted">{r.interruptedLead}</p>
          <ul>{ops.map((op) => <Operation key={op.id} op={op} />)}</ul>
        </section>
      ) : null}
      <AppLogs />
    </SettingsGroup>
  );
}
