// The Documents tab: the header and its buttons, the notice, the reading
// progress, the forget dialog, the review of one document and the list.
// File names, proposals and passages are drawn as text.
import { OwnText } from "../components/own-text.jsx";
import { useEffect, useRef } from "preact/hooks";
import { Button, Switch } from "../components/controls.jsx";
import { documentsText as t } from "../strings/tables/documents.js";
import { memoryText as mt } from "../strings/tables/memory.js";
import { fill } from "../strings/language.js";
import { PassageViewer } from "../chat/document-sources.jsx";
import { MemoryCard } from "./memory-card.jsx";
import { progressLine, summaryText, importedText, spanText, heldReason, reviewProgress, ocrOfferLines, shownDocumentName } from "./documents-rules.js";
import { ImportPanel } from "./import-panel.jsx";
import { folderLines, folderLabel } from "./folders-rules.js";
import { isHandheld } from "../platform/device.js";
import { documentsStore, importStore } from "./memory-app.js";
import { companionsStore } from "../models/companions.jsx";
import { modelsErrorText } from "../ipc/errors.js";

const STATUS_KINDS = new Set(["duplicate", "stopped"]);

// The reading model's offer under its notice: the download button, or its
// progress while it runs, and why the last attempt stopped.
function OcrOffer({ d }) {
  const o = d.ocrOffer.value;
  if (!o) return null;
  const lines = ocrOfferLines(o, t);
  return (
    <div class="documents-ocr-offer" data-testid="documents-ocr-offer" data-state={o.state}>
      {lines.failure ? <p dir="auto" data-testid="documents-ocr-failure" data-reason={o.failure}>{lines.failure}</p> : null}
      {o.state === "offered" ? (
        <div class="memory-confirm-actions">
          <Button kind="primary" small disabled={o.refused} data-testid="documents-ocr-download" onClick={d.downloadOcrModel}>{lines.button}</Button>
          <Button kind="quiet" small data-testid="documents-ocr-not-now" onClick={d.dismissNotice}>{t.notNow}</Button>
        </div>
      ) : (
        <div role="status" data-testid="documents-ocr-progress">
          <p>{lines.status}</p>
          <progress max="100" value={lines.pct} aria-label={lines.status} aria-valuetext={fill(t.ocrPercent, { pct: lines.pct })} />
        </div>
      )}
    </div>
  );
}

function Notice({ d }) {
  const n = d.notice.value;
  if (!n) return null;
  if (n.kind === "ocr_model") {
    return (
      <div class="banner banner-error" role="alert" data-testid="documents-notice" data-kind={n.kind}>
        <p dir="auto">{t.ocrNeeded}</p>
        <OcrOffer d={d} />
      </div>
    );
  }
  const status = STATUS_KINDS.has(n.kind);
  return (
    <div class={status ? "banner" : "banner banner-error"} role={status ? "status" : "alert"} data-testid="documents-notice" data-kind={n.kind}>
      <p dir="auto">{n.text}</p>
      {n.next ? <p class="muted">{n.next}</p> : null}
      <div class="memory-confirm-actions">
        {n.viewReview && n.documentId ? <Button small onClick={() => { d.dismissNotice(); d.openReview(n.documentId); }}>{t.viewReview}</Button> : null}
        {n.models ? <a href="#/models">{t.openModels}</a> : null}
        {n.chooseAnother ? <Button small onClick={d.chooseFile}>{t.chooseAnother}</Button> : null}
        {n.kind === "audio_permission" ? <Button small onClick={d.openSpeechSettings}>{t.openSystemSettings}</Button> : null}
        <Button kind="quiet" small data-testid="documents-notice-dismiss" onClick={d.dismissNotice}>{t.dismiss}</Button>
      </div>
    </div>
  );
}

function Reading({ d }) {
  const name = d.importing.value;
  if (name === null) return null;
  const progress = d.ingestProgress.value;
  return (
    <div class="documents-reading" role="status" data-testid="documents-reading">
      <p dir="auto">{progressLine(name, progress, t)}</p>
      {progress?.of > 0 ? <progress max={progress.of} value={progress.part} /> : <progress />}
      <Button small disabled={d.cancelling.value} data-testid="documents-cancel" onClick={d.cancelImport}>
        {d.cancelling.value ? t.stopping : t.cancel}
      </Button>
    </div>
  );
}

function ForgetDialog({ d }) {
  const f = d.forgetDoc.value;
  if (f.state === "closed") return null;
  if (f.state === "loading") return <p role="status" class="muted" data-testid="documents-forget-loading">{t.checking}</p>;
  const w = d.forgetWords();
  if (f.state === "message") {
    return (
      <div role="alertdialog" aria-labelledby="documents-forget-title" class="memory-confirm" data-testid="documents-forget-dialog">
        <h3 id="documents-forget-title" dir="auto"><OwnText text={w.name} /></h3>
        <p>{w.text}</p>
        {w.error ? <p role="alert" class="banner banner-error">{w.error}</p> : null}
        <div class="memory-confirm-actions">
          {f.canClear ? <Button kind="danger" disabled={f.clearing} onClick={d.clearGoneDocumentEntry}>{f.clearing ? t.clearing : t.clearEntry}</Button> : null}
          <Button autofocus disabled={f.clearing} onClick={() => d.cancelForgetDocument()}>{f.canClear ? t.keepIt : t.ok}</Button>
        </div>
      </div>
    );
  }
  const working = f.state === "working";
  return (
    <div role="alertdialog" aria-labelledby="documents-forget-title" class="memory-confirm" data-testid="documents-forget-dialog">
      <h3 id="documents-forget-title" dir="auto">{fill(t.forgetTitle, { name: w.name })}</h3>
      {/* A line takes its own direction inside the item, so the bullet stays on the page's side beside it. */}
      <ul>{w.lines.map((line) => <li><span dir="auto">{line}</span></li>)}</ul>
      {w.error ? <p role="alert" class="banner banner-error" dir="auto">{w.error}</p> : null}
      <p>{t.cannotBringBack}</p>
      {working ? <span class="sr-only" role="status">{t.forgettingStatus}</span> : null}
      <div class="memory-confirm-actions">
        <Button kind="danger" disabled={working || !w.lines.length} data-testid="documents-forget-yes" onClick={d.confirmForgetDocument}>
          {working ? t.forgetting : t.yesForget}
        </Button>
        <Button autofocus disabled={working} data-testid="documents-forget-keep" onClick={() => d.cancelForgetDocument()}>{t.keepIt}</Button>
      </div>
    </div>
  );
}

// The knowledge folders' lines above the list: the folder notice, the
// indexing line, the fast-search line and a failed switch of the embedding
// the Models screen made.
function FolderLines({ k }) {
  // Only an install that carries the knowledge model can fail to start it.
  const fastFailed = k.embedding.value && k.embedding.value.fastReady === false && k.embedding.value.fastIncluded !== false;
  const switchError = companionsStore().embeddingError.value;
  return (
    <>
      {k.notice.value ? (
        <div class="banner" role="status" data-testid="folders-notice">
          <p dir="auto">{k.noticeText()}</p>
          <Button kind="quiet" small data-testid="folders-notice-dismiss" onClick={k.dismissNotice}>{t.dismiss}</Button>
        </div>
      ) : null}
      {k.indexing.value ? <p class="documents-reading" role="status" data-testid="folders-indexing">{t.indexingFolder}</p> : null}
      {fastFailed ? <p class="muted" role="status" data-testid="folders-fast-failed">{t.fastSearchFailed}</p> : null}
      {switchError ? <p role="alert" data-testid="folders-embedding-error">{fill(t.embeddingSwitchFailed, { reason: modelsErrorText(switchError) })}</p> : null}
    </>
  );
}

function ForgetFolderDialog({ k }) {
  const f = k.forgetFolder.value;
  if (f.state === "closed") return null;
  const working = f.state === "working";
  return (
    <div role="alertdialog" aria-labelledby="folders-forget-title" class="memory-confirm" data-testid="folders-forget-dialog">
      <h3 id="folders-forget-title" dir="auto">{fill(t.forgetTitle, { name: f.folder.name })}</h3>
      <p>{t.forgetFolderBody}</p>
      <div class="memory-confirm-actions">
        <Button kind="danger" disabled={working} data-testid="folders-forget-yes" onClick={k.confirmForget}>
          {working ? t.forgetting : t.yesForget}
        </Button>
        <Button autofocus disabled={working} data-testid="folders-forget-keep" onClick={k.cancelForget}>{t.keepIt}</Button>
      </div>
    </div>
  );
}

function FolderRow({ k, folder }) {
  const lines = folderLines(folder, t, !isHandheld);
  const id = folder.folderId;
  return (
    <li class="memory-row documents-row" aria-label={folderLabel(folder, t)} data-testid={`folders-row-${id}`} data-gone={folder.gone ? "true" : "false"}>
      <div class="memory-row-main">
        <span class="memory-row-text" dir="auto"><OwnText text={folder.name} /></span>
        <span class="memory-row-meta muted">
          <span dir="auto" data-testid="folders-status">{lines.status}</span>
          {lines.watch ? <span data-testid="folders-watch">{lines.watch}</span> : null}
        </span>
      </div>
      <div class="memory-card-actions">
        {lines.canWatch ? (
          <Switch checked={folder.watching === true} label={t.watchingFolder} testId={`folders-switch-${id}`}
            onChange={(on) => k.setWatch(id, on)} />
        ) : null}
        <Button small kind="quiet" data-testid={`folders-forget-${id}`} onClick={() => k.startForget(id)}>{t.forgetEllipsis}</Button>
      </div>
    </li>
  );
}

function Candidate({ d, r, c }) {
  const ui = r.ui[c.candidate_id] ?? {};
  const text = c.proposed_content ?? "";
  if (c.state === "pending") {
    const empty = !text.trim();
    const batch = r.candidates.filter((x) => x.state === "pending").length >= 2 || r.acceptingAll || r.dismissingAll;
    const short = [...text].length > 80 ? `${[...text].slice(0, 77).join("")}…` : text;
    return (
      <li>
        {batch ? (
          <label class="documents-select">
            <input type="checkbox" data-testid={`documents-select-${c.candidate_id}`} checked={(r.selected ?? []).includes(c.candidate_id)}
              disabled={r.acceptingAll || r.dismissingAll} aria-label={fill(t.selectProposal, { text: short })}
              onChange={() => d.toggleSelected(c.candidate_id)} />
          </label>
        ) : null}
        <MemoryCard id={c.candidate_id} testId="memory-doc-proposal" text={text}
          meta={fill(t.proposalMeta, { name: d.reviewName(), span: spanText(c.source_span, t) })}
          busy={!!ui.saving || r.acceptingAll || r.dismissingAll} acceptDisabled={empty} error={ui.error}
          extra={empty ? <p class="muted">{t.noTextHint}</p> : null}
          editing={!!ui.editing} draft={ui.draft ?? ""} canSave={d.canSaveCandidateEdit(c.candidate_id)}
          onEdit={() => d.startEditCandidate(c.candidate_id)} onDraft={(v) => d.setCandidateDraft(c.candidate_id, v)}
          onSave={() => d.saveCandidateEdit(c.candidate_id)} onCancel={() => d.cancelEditCandidate(c.candidate_id)}
          onAccept={() => d.acceptCandidate(c.candidate_id)} onDismiss={() => d.dismissCandidate(c.candidate_id)} />
      </li>
    );
  }
  const accepted = c.state === "accepted";
  const edited = accepted && c.accepted_content != null && c.accepted_content !== text;
  return (
    <li class="memory-card documents-decided" data-testid={`memory-doc-decided-${c.candidate_id}`} data-state={c.state}>
      <p class="memory-card-text" dir="auto">{accepted ? c.accepted_content ?? text : text}</p>
      <span class="memory-kind-chip">{edited ? t.keptEdited : accepted ? t.kept : t.dismissed}</span>
      {edited ? <p class="muted" dir="auto">{fill(t.documentSays, { text })}</p> : null}
    </li>
  );
}

function BatchBar({ r, d }) {
  const waiting = r.candidates.filter((c) => c.state === "pending").length;
  const running = r.acceptingAll || r.dismissingAll;
  if (waiting < 2 && !running) return null;
  const p = r.batchProgress;
  const progressText = p ? fill(p.kind === "accept" ? t.accepting : t.dismissing, { done: p.done, total: p.total }) : null;
  const n = (r.selected ?? []).length;
  return (
    <div class="memory-bulk" data-testid="documents-batch">
      {n < waiting ? <Button small kind="quiet" disabled={running} data-testid="documents-select-all" onClick={d.selectAll}>{t.selectAll}</Button> : null}
      {n > 0 ? (
        <>
          <Button small kind="quiet" disabled={running} data-testid="documents-clear-selection" onClick={d.clearSelection}>{t.clearSelection}</Button>
          <span data-testid="documents-selected-count">{fill(t.selectedCount, { n })}</span>
        </>
      ) : null}
      <Button kind="primary" small disabled={running} data-testid="documents-accept-all" onClick={d.acceptAllRemaining}>
        {r.acceptingAll && progressText ? progressText : fill(n > 0 ? t.acceptSelected : t.acceptAll, { n: n > 0 ? n : waiting })}
      </Button>
      <Button small disabled={running} data-testid="documents-dismiss-all" onClick={d.dismissAllRemaining}>
        {r.dismissingAll ? progressText ?? t.dismissingPlain : fill(n > 0 ? t.dismissSelected : t.dismissAll, { n: n > 0 ? n : waiting })}
      </Button>
      {progressText ? <span role="status">{progressText}</span> : null}
      {r.batchError ? <p role="alert" class="banner banner-error" dir="auto">{r.batchError}</p> : null}
    </div>
  );
}

function Review({ d }) {
  const r = d.review.value;
  const back = useRef(null);
  useEffect(() => { back.current?.focus(); }, [r.documentId]);
  let body;
  if (r.state === "loading") body = <ul class="memory-list" aria-busy="true">{[0, 1].map(() => <li class="memory-skeleton" />)}</ul>;
  else if (r.state === "failed") {
    body = (
      <>
        <p role="alert" class="banner banner-error" dir="auto">{r.message}</p>
        <Button onClick={() => d.openReview(r.documentId, r.storedName)}>{t.tryAgain}</Button>
      </>
    );
  } else {
    const shown = r.candidates.filter((c) => c.state !== "quarantined");
    const held = r.candidates.filter((c) => c.state === "quarantined");
    // Proposals that were dropped were proposed: the progress line says so,
    // and "Nothing was proposed" would say the opposite under it.
    const dropped = Number(r.summary?.dropped_count) || 0;
    body = (
      <>
        <p class="muted" data-testid="documents-review-progress">{reviewProgress(r.candidates, dropped, t)}</p>
        <BatchBar r={r} d={d} />
        {r.error && !r.batchError ? <p role="alert" class="banner banner-error" dir="auto">{r.error}</p> : null}
        {shown.length ? <ul class="memory-list">{shown.map((c) => <Candidate d={d} r={r} c={c} />)}</ul>
          : dropped > 0 || held.length ? null : <p class="muted">{t.nothingFromDocument}</p>}
        {held.length ? (
          <section class="documents-held" data-testid="documents-held">
            <h3>{t.heldBack}</h3>
            <p class="muted">{t.heldBackWhy}</p>
            <ul class="memory-list">{held.map((c) => (
              <li class="memory-card" data-testid={`memory-doc-held-${c.candidate_id}`}>
                <p>{fill(t.heldBackReason, { reason: heldReason(c.quarantine_reason, t) })}</p>
                <Button small data-testid={`documents-review-anyway-${c.candidate_id}`} onClick={() => d.releaseCandidate(c.candidate_id)}>{t.reviewAnyway}</Button>
              </li>
            ))}</ul>
          </section>
        ) : null}
        <div class="memory-confirm-actions">
          <Button kind="primary" data-testid="documents-review-done" onClick={d.closeReview}>{t.done}</Button>
          <Button kind="danger" data-testid="documents-review-forget" onClick={() => d.startForgetDocument(r.documentId, r.storedName)}>{t.forgetThisDocument}</Button>
        </div>
      </>
    );
  }
  return (
    <section class="documents-review" data-testid="documents-review" data-state={r.state} aria-label={d.reviewName()}>
      <div class="memory-history-head">
        <button type="button" class="btn btn-quiet" ref={back} data-testid="documents-review-back" onClick={d.closeReview}>{t.backToDocuments}</button>
        <h2 dir="auto">{d.reviewName()}</h2>
      </div>
      {body}
    </section>
  );
}

function Row({ d, doc, busy }) {
  const pictures = d.pagesFromPictures.value[doc.documentId];
  const interrupted = doc.status === "interrupted";
  const name = shownDocumentName(doc.name, t, mt);
  return (
    <li class="memory-row documents-row" data-testid={`documents-row-${doc.documentId}`}>
      <div class="memory-row-main">
        <span class="memory-row-text" dir="auto" data-testid="documents-name"><OwnText text={name} /></span>
        <span class="memory-row-meta muted">
          <span>{importedText(doc.importedAt, Date.now(), t, mt)}</span>
          <span dir="auto" data-testid="documents-summary">{summaryText({ ...doc, name }, t)}</span>
          {pictures ? <span>{fill(t.fromPictures, { total: pictures })}</span> : null}
        </span>
      </div>
      <div class="memory-card-actions">
        {interrupted ? (
          <Button small disabled={busy} onClick={String(doc.name ?? "").startsWith("Chats imported") ? () => importStore().openImport() : d.chooseFile}>{t.startAgain}</Button>
        ) : (
          <Button small kind={doc.leftToReview > 0 ? "primary" : "secondary"} data-testid={`documents-review-${doc.documentId}`}
            onClick={() => d.openReview(doc.documentId, doc.name)}>{doc.leftToReview > 0 ? t.review : t.view}</Button>
        )}
        <Button small kind="quiet" data-testid={`documents-forget-${doc.documentId}`} onClick={() => d.startForgetDocument(doc.documentId, doc.name)}>{t.forgetEllipsis}</Button>
      </div>
    </li>
  );
}

function List({ d }) {
  const docs = d.listedDocuments.value;
  const k = d.knowledge;
  const folders = k.folders.value;
  const busy = d.importing.value !== null;
  if (d.documentsError.value && !docs.length) return <p role="alert" class="banner banner-error" data-testid="documents-error" dir="auto">{d.documentsError.value}</p>;
  if (!d.documentsLoaded.value) return <ul class="memory-list" aria-busy="true">{[0, 1, 2].map(() => <li class="memory-skeleton" />)}</ul>;
  if (!docs.length && !folders.length) {
    return (
      <div class="documents-drop" data-testid="documents-drop-area">
        <p>{t.dropTitle}</p>
        <p class="muted">{fill(t.dropBody, { formats: t.formats })}</p>
        <Button disabled={busy} data-testid="documents-choose" onClick={d.chooseFile}>{t.chooseFile}</Button>
        {isHandheld ? null : <Button disabled={busy || k.indexing.value} data-testid="documents-drop-add-folder" onClick={k.addFolder}>{t.addFolder}</Button>}
      </div>
    );
  }
  return (
    <>
      {folders.length ? <ul class="memory-list" data-testid="folders-list">{folders.map((folder) => <FolderRow k={k} folder={folder} />)}</ul> : null}
      {docs.length ? <ul class="memory-list" data-testid="documents-list">{docs.map((doc) => <Row d={d} doc={doc} busy={busy} />)}</ul> : null}
    </>
  );
}

export function DocumentsTab() {
  const d = documentsStore();
  const m = importStore();
  const exportInput = useRef(null);
  useEffect(() => {
    d.loadDocuments();
    return () => d.leaveTab();
  }, []);
  const onDrop = (e) => {
    e.preventDefault();
    const file = e.dataTransfer?.files?.[0];
    if (!file) return;
    if (String(file.name ?? "").toLowerCase().endsWith(".json")) m.startImport(file);
    else d.importFile(file);
  };
  // The export is sent in chunks from the page, so it is chosen as a file
  // the page can read, not as a path.
  const chooseExport = () => exportInput.current?.click();
  const reviewing = d.review.value.state !== "closed";
  const reading = d.importing.value !== null;
  const importing = m.panel.value.state !== "idle";
  const busy = reading || importing;
  const k = d.knowledge;
  const indexing = k.indexing.value;
  const reason = reading ? undefined : indexing ? t.indexingFolder : importing ? t.importBusyReason : undefined;
  // While a passage is open only the passage shows; the viewer stays
  // mounted so closing it gives focus back to where it was opened from.
  const passage = <PassageViewer viewer={d.viewer} inline backLabel={t.backToDocuments} />;
  if (d.passage.value.status !== "closed") return <>{passage}{null}</>;
  return (
    <>{passage}<section class="memory-documents" data-testid="memory-documents" aria-label={t.title}
      onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      {reviewing ? (
        <>
          <ForgetDialog d={d} />
          <Review d={d} />
        </>
      ) : (
        <>
          <header class="memory-head">
            <h2>{t.title}</h2>
            <Button kind="primary" disabled={busy} title={reason} data-testid="documents-add" onClick={d.chooseFile}>{t.addDocument}</Button>
            {isHandheld ? null : (
              <Button disabled={busy || indexing} title={reason} data-testid="documents-add-folder" onClick={k.addFolder}>{t.addFolder}</Button>
            )}
            <Button disabled={busy || !d.documentsLoaded.value} title={reason} data-testid="documents-import" onClick={m.openImport}>{t.importChats}</Button>
          </header>
          {reason && !indexing ? <p class="muted" data-testid="documents-reason">{reason}</p> : null}
          <input type="file" accept=".json" hidden ref={exportInput} data-testid="import-file"
            onChange={(e) => { const f = e.currentTarget.files?.[0]; e.currentTarget.value = ""; if (f) m.startImport(f); }} />
          <Notice d={d} />
          <FolderLines k={k} />
          <Reading d={d} />
          <ForgetDialog d={d} />
          <ForgetFolderDialog k={k} />
          {importing ? <ImportPanel m={m} choose={chooseExport} /> : <List d={d} />}
        </>
      )}
    </section></>
  );
}
