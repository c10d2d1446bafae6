// The chat-export import panel of the Documents tab: the steps, the copy
// and reading progress, the stop question and the outcome.
import { useEffect, useRef } from "preact/hooks";
import { Button } from "../components/controls.jsx";
import { documentsText as t } from "../strings/tables/documents.js";
import { fill } from "../strings/language.js";
import { MIB } from "./documents-rules.js";
import { intlLocale } from "../strings/formats.js";

const mb = (bytes) => Math.floor((Number(bytes) || 0) / MIB).toLocaleString(intlLocale());

function counts(p, extracting) {
  const line = fill(extracting ? t.importExtractingCounts : t.importReadingCounts, { c: p.conversations, u: p.userTurns });
  return p.leftOut > 0 ? line + fill(t.importLeftOutPart, { n: p.leftOut }) : line;
}

export function ImportPanel({ m, choose }) {
  const p = m.panel.value;
  const first = useRef(null);
  useEffect(() => { first.current?.focus(); }, [p.state]);
  useEffect(() => {
    const keys = (e) => {
      if (e.key === "Escape" && m.escape()) e.preventDefault();
    };
    document.addEventListener("keydown", keys);
    return () => document.removeEventListener("keydown", keys);
  }, [m]);
  let body;
  if (p.state === "ready") {
    body = (
      <>
        <h3>{t.importTitle}</h3>
        <ol>
          <li>{t.importStep1}</li>
          <li>{t.importStep2}</li>
          <li>{t.importStep3}</li>
        </ol>
        <p class="muted">{t.importNote}</p>
        <div class="memory-confirm-actions">
          <button type="button" class="btn btn-primary" ref={first} data-testid="import-choose" onClick={choose}>{t.chooseExport}</button>
          <Button onClick={m.close}>{t.cancel}</Button>
        </div>
      </>
    );
  } else if (p.state === "unavailable") {
    body = (
      <>
        <p role="alert">{t.unavailable}</p>
        <p>{t.nothingAdded}</p>
        <div class="memory-confirm-actions">
          <a href="#/models">{t.openModels}</a>
          <Button onClick={m.close}>{t.cancel}</Button>
        </div>
      </>
    );
  } else if (p.state === "copying") {
    body = (
      <div role="status">
        <p dir="auto">{fill(t.importCopying, { name: p.name })}</p>
        <progress max={p.totalBytes || 1} value={p.totalBytes ? p.sentBytes : 0} />
        <p data-testid="import-copied">{fill(t.importCopied, { sent: mb(p.sentBytes), total: mb(p.totalBytes) })}</p>
        <p class="muted">{t.importCopyStays}</p>
      </div>
    );
  } else if (p.state === "running" || p.state === "confirming") {
    const extracting = p.progress?.phase === "extracting";
    body = (
      <>
        <div role="status">
          <p>{extracting ? t.importFinding : t.importReading}</p>
          {extracting ? (
            <>
              <progress max={p.progress.windowsTotal || 1} value={p.progress.windowsDone} />
              <p>{fill(t.importPart, { done: p.progress.windowsDone, total: p.progress.windowsTotal })}</p>
            </>
          ) : null}
          <p data-testid="import-counts">{counts(p.progress, extracting)}</p>
        </div>
        {p.state === "confirming" ? (
          <div role="alertdialog" aria-labelledby="import-stop-title" class="memory-confirm" data-testid="import-confirm">
            <h3 id="import-stop-title">{t.importConfirmTitle}</h3>
            <p>{t.importConfirmBody}</p>
            <div class="memory-confirm-actions">
              <Button kind="danger" data-testid="import-stop" onClick={m.confirmStop}>{t.stopImport}</Button>
              <button type="button" class="btn btn-secondary" ref={first} data-testid="import-keep-going" onClick={m.keepGoing}>{t.keepGoing}</button>
            </div>
          </div>
        ) : null}
      </>
    );
  } else if (p.state === "cancelling") {
    body = <p role="status">{t.stopping}</p>;
  } else if (p.state === "finished") {
    body = (
      <div role="status">
        <p>{t.importFinished}</p>
        <p data-testid="import-finished-counts">{fill(t.importFinishedCounts, { conversations: p.progress.conversations, messages: p.progress.userTurns })}</p>
        {p.progress.leftOut > 0 ? <p>{fill(t.importFinishedLeftOut, { n: p.progress.leftOut })}</p> : null}
        {p.progress.tooLarge > 0 ? <p>{fill(t.importFinishedTooLarge, { n: p.progress.tooLarge })}</p> : null}
        <div class="memory-confirm-actions">
          {p.documentId ? <button type="button" class="btn btn-primary" ref={first} data-testid="import-review" onClick={m.reviewFinished}>{t.reviewProposals}</button>
            : <button type="button" class="btn btn-primary" ref={first} onClick={m.done}>{t.done}</button>}
        </div>
      </div>
    );
  } else if (p.state === "stopped" || p.state === "failed") {
    const lines = p.state === "stopped" ? [p.text] : p.lines;
    body = (
      <>
        <div role="alert" class="banner banner-error" data-testid="import-outcome">{lines.map((line) => <p dir="auto">{line}</p>)}</div>
        <div class="memory-confirm-actions">
          {p.models ? <a href="#/models">{t.openModels}</a> : <Button onClick={m.chooseAnother}>{t.chooseAnother}</Button>}
          <Button kind="quiet" data-testid="import-dismiss" onClick={m.done}>{t.dismiss}</Button>
        </div>
      </>
    );
  }
  const busy = ["copying", "running", "confirming", "cancelling"].includes(p.state);
  return (
    <section class="documents-import" aria-label={t.importLabel} data-testid="import-panel" data-state={p.state}>
      {body}
      {busy ? <Button disabled={p.state === "cancelling"} data-testid="import-cancel" onClick={m.cancelImport}>{t.cancelImport}</Button> : null}
    </section>
  );
}
