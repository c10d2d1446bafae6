// The backup section of the settings view: the memory export card, the
// everything export card and the restore card, each drawn from its machine.
import { useEffect, useRef } from "preact/hooks";
import { backupText as t } from "../strings/tables/backup.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button, SegmentedControl, TextField } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { SettingsGroup } from "../components/settings-blocks.jsx";
import { startupReport } from "../shell/startup-report.js";
import { backupStore } from "./backup-app.js";
import {
  sizeText, lastName, memoryCountsLine, memoryFormatLine, everythingCountsLine, restoreLines,
  memoryErrorText, everythingErrorText, exportRetries, restoreErrorText, restoreOffer, repairedLines, storeOpen, exportInterrupted,
} from "./backup-rules.js";
import "./backup.css";
import { ltrIsolate } from "../strings/formats.js";

function Facts({ rows }) {
  return (
    <dl class="backup-facts">
      {rows.map(([label, value]) => (
        <div key={label}><dt>{label}</dt><dd>{value}</dd></div>
      ))}
    </dl>
  );
}

// The texts saved with unreadable characters replaced (or the rows left
// out, `list` "left_out"), each by its kind and first words; a label keeps
// its own direction.
export function Repaired({ result, testid, list }) {
  const lines = repairedLines(result, t, list);
  if (!lines) return null;
  const [before, after = ""] = t.repaired.row.split("{label}");
  return (
    <div data-testid={testid}>
      <p>{lines.line}</p>
      <ul>{lines.rows.map((row) => (
        <li key={row.key}>{fill(before, { kind: row.kind })}<bdi dir="auto">{row.label}</bdi>{fill(after, { kind: row.kind })}</li>
      ))}</ul>
    </div>
  );
}

// What a restore left out: each part by its kind and why in the page's
// language, its name (the record's own) in an isolate of its own direction.
export function PassedOver({ lines }) {
  const [before, after = ""] = t.restore.passed.row.split("{name}");
  return (
    <div data-testid="restore-passed-over">
      <p>{lines.line}</p>
      <ul>
        {lines.rows.map((row) => (
          <li key={row.key}>{fill(before, row)}<bdi dir="auto">{row.name}</bdi>{fill(after, row)}</li>
        ))}
        {lines.more ? <li>{lines.more}</li> : null}
      </ul>
    </div>
  );
}

function CloudWarning({ folder, text, onAnother, onAnyway, testid }) {
  return (
    <div class="backup-warning" role="alert" data-testid={testid}>
      <p>{fill(text, { folder: ltrIsolate(folder), device: thisMachine() })}</p>
      <p class="muted">{t.cloudKnown}</p>
      <div class="backup-actions">
        <Button small onClick={onAnother} data-testid={`${testid}-another`}>{t.chooseAnother}</Button>
        <Button small onClick={onAnyway} data-testid={`${testid}-anyway`}>{t.saveAnyway}</Button>
      </div>
    </div>
  );
}

function MemoryExport({ s }) {
  const m = s.memory.value;
  const format = s.memoryFormat.value;
  const checking = s.memoryChecking.value;
  if (m.phase === "restarted") {
    return (
      <section class="backup-card" data-testid="export-restarted" role="status">
        <h2>{t.memory.restartedTitle}</h2>
        <p>{t.memory.restartedBody}</p>
        <Button small onClick={s.dismissRestarted} data-testid="export-restarted-ok">{t.memory.ok}</Button>
      </section>
    );
  }
  if (m.phase === "exporting") {
    const line = s.memoryCancelling.value ? t.stopping : fill(format === "markdown" ? t.memory.writingMarkdown : t.memory.writingFull, { folder: ltrIsolate(m.destination) });
    return (
      <section class="backup-card" data-testid="export-exporting">
        <p role="status">{line}</p>
        <progress />
        <Button small disabled={s.memoryCancelling.value} onClick={s.cancelMemory} data-testid="export-cancel">{t.cancel}</Button>
      </section>
    );
  }
  if (m.phase === "success") {
    const r = m.result;
    return (
      <section class="backup-card" data-testid="export-success">
        <p role="status" data-testid="export-saved">{fill(t.memory.saved, { name: lastName(r.destination) })}</p>
        <p class="backup-path" dir="ltr">{r.destination}</p>
        <p data-testid="export-counts">{memoryCountsLine(r, m.format, t)}</p>
        <Repaired result={r} testid="export-repaired" />
        <Repaired result={r} list="left_out" testid="export-left-out" />
        <Facts rows={[
          [t.size, sizeText(r.size_bytes, t)],
          [t.formatFact, m.format === "markdown" ? t.memory.markdownName : t.memory.fullName],
          [t.formatVersion, m.format === "markdown" ? "markdown-1" : "1"],
        ]} />
        <p class="muted">{t.memory.notEncrypted}</p>
        <Button onClick={s.memoryDone} data-testid="export-done">{t.done}</Button>
      </section>
    );
  }
  if (m.phase === "error") {
    return (
      <section class="backup-card" data-testid="export-error">
        <p class="setting-error" role="alert" data-testid="export-error-text">{memoryErrorText(m.failure, t)}</p>
        {exportRetries(m.failure) ? (
          <>
            <p class="muted">{t.tryElsewhere}</p>
            <Button small onClick={s.memoryRetry} data-testid="export-retry">{t.tryAgain}</Button>
          </>
        ) : <Button small onClick={s.memoryRetry} data-testid="export-back">{t.done}</Button>}
      </section>
    );
  }
  const markdown = format === "markdown";
  return (
    <section class="backup-card" data-testid="export-ready-card">
      <h2>{t.memory.title}</h2>
      <p class="setting-hint">{t.memory.hint}</p>
      <span class="backup-label" aria-hidden="true">{t.memory.format}</span>
      <SegmentedControl id="export-format" label={t.memory.format} value={format} testidPrefix="export-format-"
        options={[{ value: "full", label: t.memory.full }, { value: "markdown", label: t.memory.markdown }]}
        onChange={s.setMemoryFormat} />
      <details class="backup-included" data-testid="export-included">
        <summary>{t.memory.included}</summary>
        <p>{markdown ? t.memory.includesMarkdown : t.memory.includesFull}</p>
        <p>{t.memory.excludes}</p>
        <ul>
          {markdown ? <li>{t.memory.excludeDocuments}</li> : null}
          {t.memory.excludeList.map((line) => <li key={line}>{line}</li>)}
        </ul>
        <p>{t.memory.notEncrypted}</p>
        <p data-testid="export-format-line">{memoryFormatLine(format, t)}</p>
      </details>
      <label for="export-folder">{t.saveTo}</label>
      <div class="backup-folder">
        <TextField id="export-folder" readOnly value={s.memoryFolder.value} placeholder={t.noFolder} data-testid="export-folder" dir="ltr"
          onKeyDown={(e) => { if (e.key === "Enter") { e.preventDefault(); s.startMemory(); } }} />
        <Button small onClick={s.chooseMemoryFolder} data-testid="export-choose">{t.memory.choose}</Button>
      </div>
      {/* The line keeps its room when the check ends: the button below stays under the pointer. */}
      <p role="status" class="muted backup-check-line" data-testid={checking ? "export-checking" : undefined}>{checking ? t.checking : ""}</p>
      {m.phase === "cloud_warning" ? (
        <CloudWarning folder={m.destination} text={t.memory.cloudLeaves} onAnother={s.memoryChooseAnother} onAnyway={s.memorySaveAnyway} testid="export-cloud" />
      ) : null}
      <Button kind="primary" disabled={m.phase !== "idle" || !m.destination || checking} onClick={s.startMemory} data-testid="export-start">{t.memory.start}</Button>
    </section>
  );
}

function EverythingExport({ s, open }) {
  const e = s.everything.value;
  const checking = s.everythingChecking.value;
  const wasSuccess = useRef(false);
  useEffect(() => {
    if (e.phase === "success") document.querySelector("[data-testid=backup-done]")?.focus();
    else if (wasSuccess.current && e.phase === "idle") document.getElementById("backup-folder")?.focus();
    wasSuccess.current = e.phase === "success";
  }, [e.phase]);
  // The folder typed to its last key is where the backup goes.
  const startByPress = useAfterKeys(() => s.startEverything(), { dimmed: !e.destination });
  if (e.phase === "writing") {
    const line = s.everythingCancelling.value ? t.stopping
      : e.total > 0 ? fill(t.everything.writingParts, { done: e.done, total: e.total })
      : fill(t.everything.writing, { folder: ltrIsolate(e.destination) });
    return (
      <section class="backup-card" data-testid="backup-row">
        <h2>{t.everything.title}</h2>
        <p role="status" data-testid="backup-writing">{line}</p>
        <progress max={e.total || undefined} value={e.total ? e.done : undefined} />
        <Button small disabled={s.everythingCancelling.value} onClick={s.cancelEverything} data-testid="backup-cancel">{t.cancel}</Button>
      </section>
    );
  }
  if (e.phase === "success") {
    const r = e.result;
    return (
      <section class="backup-card" data-testid="backup-success">
        <h2>{t.everything.title}</h2>
        <p role="status" data-testid="backup-saved">{fill(t.everything.saved, { name: r.file_name })}</p>
        <p class="backup-path" dir="ltr">{r.path}</p>
        <p data-testid="backup-counts">{everythingCountsLine(r, t)}</p>
        <p data-testid="backup-private">{fill(t.everything.privateLeftOut, { n: Number(r.private_chats_excluded) || 0 })}</p>
        <Repaired result={r} testid="backup-repaired" />
        <Repaired result={r} list="left_out" testid="backup-left-out" />
        {Number(r.attachments_left_out) > 0 ? (
          <p data-testid="backup-attachments">{fill(t.everything.attachmentsLeftOut, { n: Number(r.attachments_left_out) })}</p>
        ) : null}
        <Facts rows={[[t.size, sizeText(r.size_bytes, t)], [t.formatFact, t.everything.formatName], [t.formatVersion, "1"]]} />
        <p class="muted">{t.everything.notEncrypted}</p>
        <Button onClick={s.everythingDone} data-testid="backup-done">{t.done}</Button>
      </section>
    );
  }
  if (e.phase === "error") {
    return (
      <section class="backup-card" data-testid="backup-row">
        <h2>{t.everything.title}</h2>
        <p class="setting-error" role="alert" data-testid="backup-error-text">{everythingErrorText(e.failure, t)}</p>
        {exportRetries(e.failure) ? (
          <>
            <p class="muted">{t.tryElsewhere}</p>
            <Button small onClick={s.everythingRetry} data-testid="backup-retry">{t.tryAgain}</Button>
          </>
        ) : <Button small onClick={s.everythingRetry} data-testid="backup-back">{t.done}</Button>}
      </section>
    );
  }
  return (
    <section class="backup-card" data-testid="backup-row">
      <h2>{t.everything.title}</h2>
      <p class="setting-hint">{t.everything.hint}</p>
      {e.phase === "cancelled" ? <p role="status" data-testid="backup-cancelled">{t.cancelled}</p> : null}
      <details class="backup-included" data-testid="backup-included">
        <summary>{t.memory.included}</summary>
        <p>{t.everything.includes}</p>
        <p>{t.everything.privateNote}</p>
        <p>{t.memory.excludes}</p>
        <ul>{t.everything.excludeList.map((line) => <li key={line}>{line}</li>)}</ul>
        <p>{t.everything.notEncrypted}</p>
      </details>
      <label for="backup-folder">{t.saveTo}</label>
      <TextField id="backup-folder" value={s.everythingFolder.value} placeholder={t.everything.placeholder} data-testid="backup-folder" dir="ltr"
        onInput={(ev) => s.setEverythingFolder(ev.currentTarget.value)}
        onKeyDown={(ev) => { if (ev.key === "Enter") { ev.preventDefault(); s.startEverything(); } }} />
      <p role="status" class="muted backup-check-line" data-testid={checking ? "backup-checking" : undefined}>{checking ? t.checking : ""}</p>
      {e.phase === "cloud_warning" ? (
        <CloudWarning folder={e.destination} text={t.everything.cloudLeaves} onAnother={s.everythingChooseAnother} onAnyway={s.everythingSaveAnyway} testid="backup-cloud" />
      ) : null}
      {!open ? <p class="setting-error" data-testid="backup-unavailable">{t.everything.unavailable}</p> : null}
      <Button kind="primary" disabled={!["idle", "cancelled"].includes(e.phase) || !open} dimmed={!e.destination}
        onClick={startByPress} onMouseDown={keepTypingFocus} data-testid="backup-start">{t.everything.start}</Button>
    </section>
  );
}

function Restore({ s, open }) {
  const r = s.restore.value;
  const g = t.restore;
  let body;
  if (r.phase === "confirm") {
    body = (
      <>
        <p data-testid="restore-ready">{fill(g.ready, { name: r.fileName })}</p>
        <p class="backup-path" dir="ltr">{r.archivePath}</p>
        <div class="backup-actions">
          <Button small onClick={s.cancelConfirm} data-testid="restore-cancel">{t.cancel}</Button>
          <Button small kind="primary" disabled={!open} onClick={s.startRestore} data-testid="restore-start">{g.start}</Button>
        </div>
      </>
    );
  } else if (r.phase === "restoring") {
    body = (
      <>
        <p role="status" data-testid="restore-progress">{r.total > 0 ? fill(g.restoringSteps, { done: r.done, total: r.total }) : g.restoring}</p>
        <progress />
      </>
    );
  } else if (r.phase === "success") {
    const lines = restoreLines(r.result, t);
    body = (
      <div data-testid="restore-success">
        <p role="status" data-testid="restore-result">{lines.main}</p>
        {lines.skipped ? <p data-testid="restore-skipped">{lines.skipped}</p> : null}
        {lines.passedOver ? <PassedOver lines={lines.passedOver} /> : null}
        <Button onClick={s.restoreDone} data-testid="restore-done">{t.done}</Button>
      </div>
    );
  } else if (r.phase === "error") {
    body = (
      <>
        <p class="setting-error" role="alert" data-testid="restore-error-text">{restoreErrorText(r.failure, t)}</p>
        {restoreOffer(r.failure) === "try_again" ? (
          <div class="backup-actions">
            <Button small disabled={!open} onClick={s.chooseBackup} data-testid="restore-choose">{g.choose}</Button>
            <Button small onClick={s.restoreRetry} data-testid="restore-retry">{t.tryAgain}</Button>
          </div>
        ) : (
          <div class="backup-actions">
            <Button small kind="primary" disabled={!open} onClick={s.chooseBackup} data-testid="restore-choose">{g.chooseAnother}</Button>
          </div>
        )}
      </>
    );
  } else {
    body = (
      <>
        <p>{g.kept}</p>
        {!open ? <p class="setting-error" data-testid="restore-unavailable">{g.unavailable}</p> : null}
        <Button disabled={!open} onClick={s.chooseBackup} data-testid="restore-choose">{g.choose}</Button>
      </>
    );
  }
  return (
    <section class="backup-card" id="restore-row" data-testid="restore-row">
      <h2>{g.title}</h2>
      <p class="setting-hint">{g.hint}</p>
      {body}
    </section>
  );
}

export function BackupSection() {
  const s = backupStore();
  const report = startupReport.value;
  const open = storeOpen(report);
  useEffect(() => { s.opened(exportInterrupted(startupReport.peek())); }, [report]);
  return (
    <SettingsGroup id="export" title={t.title} lead={t.lead} page plain>
      <MemoryExport s={s} />
      <EverythingExport s={s} open={open} />
      <Restore s={s} open={open} />
    </SettingsGroup>
  );
}
