// The Search category's companion sections: memory search and passage order.
import { useEffect, useRef, useState } from "preact/hooks";
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button } from "../components/controls.jsx";
import { modelsClient } from "../ipc/client.js";
import { modelsErrorText } from "../ipc/errors.js";
import { gbSize } from "./format.js";
import { downloadStore } from "./download-store.js";
import { createCompanions, embeddingFor, isReady, memoryDownloadError, memoryFailedLine, memoryRowAction, memoryStatusLine, memoryTooLongLine, MEMORY_SEARCH_ID, PASSAGE_ORDER_ID } from "./companions.js";
import { focusWhenFree } from "../components/focus.js";

let store = null;
export function companionsStore() {
  store ??= createCompanions(modelsClient);
  return store;
}

const percent = (r) => (r?.total > 0 ? Math.floor((r.received / r.total) * 100) : 0);
const errorLine = (e) => modelsErrorText(e, { device: thisMachine() });

function RemoveMemory({ s }) {
  const [asking, setAsking] = useState(false);
  const group = useRef(null);
  useEffect(() => { if (asking) group.current?.querySelector("[data-keep]")?.focus(); }, [asking]);
  const close = () => {
    setAsking(false);
    focusWhenFree(() => document.querySelector('[data-testid="memory-search-remove"]'));
  };
  if (!asking)
    return <Button small kind="quiet" data-testid="memory-search-remove" disabled={s.removing.value} onClick={() => setAsking(true)}>{s.removing.value ? t.msRemoving : t.msRemove}</Button>;
  return (
    <div role="group" ref={group} aria-label={t.msRemoveGroup} onKeyDown={(e) => { if (e.key === "Escape") close(); }}>
      <p>{fill(t.msRemoveAsk, { device: thisMachine() })}</p>
      <Button small kind="danger" data-testid="memory-search-remove-confirm" onClick={() => { setAsking(false); s.removeMemory(); }}>{t.msRemove}</Button>
      <Button small data-keep onClick={close}>{t.msKeep}</Button>
    </div>
  );
}

function MemorySearch({ s, library }) {
  const downloads = downloadStore();
  const m = s.memory.value;
  if (m.kind === "loading") return <section class="models-companion"><h3>{t.msTitle}</h3><p role="status">{t.msLoading}</p></section>;
  if (m.kind === "error")
    return <section class="models-companion"><h3>{t.msTitle}</h3><p role="alert">{fill(t.msError, { message: errorLine(m.error) })} <Button small onClick={() => s.readMemory()}>{t.tryAgain}</Button></p></section>;
  const v = m.value;
  const record = downloads.forModel(MEMORY_SEARCH_ID);
  const action = memoryRowAction(v, record);
  const line = memoryStatusLine(v, record, t);
  const failure = memoryDownloadError(record);
  const start = () => downloads.start(MEMORY_SEARCH_ID);
  if (library && !v.installed && !["running", "queued", "verifying", "paused", "failed"].includes(record?.state))
    return <section class="models-companion" data-testid="memory-search-section"><h3>{t.msTitle}</h3><p class="muted">{t.msLibraryLine}</p></section>;
  return (
    <section class="models-companion" data-testid="memory-search-section">
      <h3>{t.msTitle}{isReady(v) ? <> <span class="muted" data-testid="memory-search-mode">{embeddingFor(v) === MEMORY_SEARCH_ID ? v.name : t.msFast}</span> <span class="pill">{t.msActive}</span></> : null}</h3>
      {library ? null : <p class="muted">{fill(t.msLead, { device: thisMachine() })}</p>}
      <div class="models-companion-row">
        <strong>{v.name}</strong> <span lang="en" dir="ltr">{v.summary}</span>
        <span class="muted"> {[gbSize(v.sizeBytes), v.quant, v.licence, v.installed && v.state !== "missing" ? t.msInstalled : null].filter(Boolean).join(" · ")}</span>
        {action.kind === "download" ? <Button small data-testid="memory-search-download" aria-label={fill(t.msDownloadNamed, { name: v.name, size: gbSize(v.sizeBytes) })} onClick={start}>{t.msDownload}</Button> : null}
        {action.kind === "downloadAgain" ? <Button small onClick={start}>{t.msDownloadAgain}</Button> : null}
        {action.kind === "retry" ? <><Button small onClick={start}>{t.tryAgain}</Button>{action.clear === "remove" ? <RemoveMemory s={s} /> : <Button small kind="quiet" onClick={() => downloads.clear(record.id)}>{t.msClear}</Button>}</> : null}
        {action.kind === "active" || action.kind === "paused" ? <span>{action.kind === "paused" ? t.msPaused : t.msDownloadingWord} · {percent(record)}%</span> : null}
        {action.kind === "remove" ? <RemoveMemory s={s} /> : null}
      </div>
      {action.kind === "active" || action.kind === "paused" ? <progress aria-label={fill(t.msProgress, { name: record?.name || "Nomic Embed Text v1.5" })} max="100" value={percent(record)} /> : null}
      {failure ? <p role="alert" data-testid="memory-search-failure">{failure}</p> : null}
      {v.state === "missing" ? <p role="alert">{t.msMissing} <RemoveMemory s={s} /></p> : null}
      {v.state === "failed" && record?.state !== "failed" ? <p role="alert">{memoryFailedLine(v, t)} <Button small onClick={() => s.readMemory()}>{t.tryAgain}</Button></p> : null}
      {s.removeError.value ? <p role="alert">{fill(t.msRemoveError, { error: errorLine(s.removeError.value) })}</p> : null}
      <p role="status">{line ?? ""}</p>
      {memoryTooLongLine(v, t) ? <p class="muted" data-testid="memory-search-too-long">{memoryTooLongLine(v, t)}</p> : null}
    </section>
  );
}

function PassageOrder({ s }) {
  const downloads = downloadStore();
  const r = s.reranker.value;
  if (r.kind === "error") return null;
  if (r.kind === "loading")
    return <section class="models-companion"><h3>{t.poTitle}</h3><p class="muted">{t.poSummary}</p><p role="status">{t.poLoading}</p></section>;
  const v = r.value;
  const record = downloads.forModel(PASSAGE_ORDER_ID);
  const active = record?.state === "running" || record?.state === "queued";
  return (
    <section class="models-companion" data-testid="passage-order-section">
      <h3>{t.poTitle}</h3>
      <p class="muted">{t.poSummary}</p>
      <p class="muted">{[gbSize(v.sizeBytes), v.quant, v.licence].filter(Boolean).join(" · ")}</p>
      {active ? <progress aria-label={fill(t.msProgress, { name: t.poTitle })} max="100" value={percent(record)} /> : null}
      {v.installed ? <Button small kind="quiet" data-testid="passage-order-remove" disabled={s.rerankerRemoving.value} onClick={() => s.removeReranker()}>{s.rerankerRemoving.value ? t.msRemoving : t.msRemove}</Button>
        : record?.state === "paused" ? <Button small onClick={() => downloads.act("downloads_resume", PASSAGE_ORDER_ID)}>{t.poResume}</Button>
        : active ? null : <Button small data-testid="passage-order-download" onClick={() => downloads.start(PASSAGE_ORDER_ID)}>{t.msDownload}</Button>}
      {record?.state === "failed" ? <p role="alert">{t.poNotStarted}</p> : null}
      {s.rerankerError.value ? <p role="alert">{errorLine(s.rerankerError.value)}</p> : null}
    </section>
  );
}

export function CompanionSections({ library = false }) {
  const s = companionsStore();
  useEffect(() => { s.readAll(); return () => s.stop(); }, []);
  return <><MemorySearch s={s} library={library} /><PassageOrder s={s} /></>;
}
