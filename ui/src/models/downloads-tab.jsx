// The Downloads tab and the download row Library shares: state, progress,
// time left and the controls of one download.
import { modelsScreenText as t } from "../strings/tables.js";
import { fill } from "../strings/language.js";
import { Button, EmptyState } from "../components/controls.jsx";
import { displayName, downloadPercent, formatSize } from "./names.js";
import { secondsLeft, timeLeftText } from "./format.js";
import { downloadStore, isActive, orderedDownloads } from "./download-store.js";
import { modelsStore } from "./stores.js";
import { NotifyRow } from "./discover-tab.jsx";
import { SpeechDownloadRows } from "../voice/speech-list.jsx";
import { speechModels } from "../voice/speech-models.js";

export function recordName(record, store = modelsStore()) {
  const model = store.model(record.modelId);
  if (model) return displayName(model);
  if (record.name) return displayName({ id: record.modelId, name: record.name });
  return store.nameFor(record.modelId);
}

export function statusLine(record) {
  const parts = [record.state === "done" ? t.doneInLibrary : t.state[record.state] ?? record.state];
  if (record.state === "running" && Number(record.bytesPerSec) > 0) parts.push(`${formatSize(record.bytesPerSec)}/s`);
  if (Number(record.total) > 0) {
    let sizes = `${formatSize(record.received ?? 0)} of ${formatSize(record.total)}`;
    if (["queued", "running", "paused"].includes(record.state)) sizes += ` (${downloadPercent(record)}%)`;
    parts.push(sizes);
  }
  const left = timeLeftText(secondsLeft(record), { underMinute: t.underMinute, minutes: t.minutesLeft, hours: t.hoursLeft });
  if (left) parts.push(left);
  return parts.join(" · ");
}

export function DownloadRow({ record }) {
  const downloads = downloadStore();
  const store = modelsStore();
  const name = recordName(record, store);
  const act = (command) => downloads.act(command, record.modelId, { id: record.id });
  const full = record.state === "verifying" || record.state === "done";
  const error = record.error || downloads.errors.value[record.modelId];
  const openInLibrary = async () => {
    if (!store.model(record.modelId)) await Promise.all([store.loadInstalled(), store.loadCatalogue()]);
    store.tab.value = "library";
    store.showDetails(record.modelId);
    downloads.clear(record.id);
  };
  return (
    <li class="download-row" data-testid="download-row" data-state={record.state} data-model={record.modelId}>
      <div class="row-title">
        <span class="row-name">{name}</span>
        {record.detail ? <span class="tag">{record.detail}</span> : null}
        <span class="row-actions">
          {record.state === "queued" || record.state === "running" ? (
            <>
              <Button small data-testid="download-pause" aria-label={fill(t.pauseName, { name })} onClick={() => act("downloads_pause")}>{t.pause}</Button>
              <Button small data-testid="download-cancel" aria-label={fill(t.cancelName, { name })} onClick={() => act("downloads_cancel")}>{t.cancel}</Button>
            </>
          ) : null}
          {record.state === "paused" ? (
            <>
              <Button small data-testid="download-resume" aria-label={fill(t.resumeName, { name })} onClick={() => act("downloads_resume")}>{t.resume}</Button>
              <Button small data-testid="download-cancel" aria-label={fill(t.cancelName, { name })} onClick={() => act("downloads_cancel")}>{t.cancel}</Button>
            </>
          ) : null}
          {record.state === "failed" ? (
            <>
              <Button small onClick={() => act("downloads_resume")}>{t.tryAgain}</Button>
              <Button small aria-label={fill(t.clearName, { name })} onClick={() => downloads.clear(record.id)}>{t.clear}</Button>
            </>
          ) : null}
          {record.state === "cancelled" ? (
            <>
              <Button small onClick={() => downloads.start(record.modelId)}>{t.downloadAgain}</Button>
              <Button small aria-label={fill(t.clearName, { name })} onClick={() => downloads.clear(record.id)}>{t.clear}</Button>
            </>
          ) : null}
          {record.state === "done" ? <Button small data-testid="download-open" aria-label={fill(t.openInLibrary, { name })} onClick={openInLibrary}>{t.open}</Button> : null}
        </span>
      </div>
      <p class="muted" data-testid="download-status">{statusLine(record)}</p>
      <progress max="100" value={full ? 100 : downloadPercent(record)}
        aria-valuetext={record.state === "verifying" ? t.checkingFile : fill(t.percent, { n: full ? 100 : downloadPercent(record) })} />
      {isActive(record) && record.state !== "verifying" ? <NotifyRow /> : null}
      {error ? <p role="alert" class="row-error">{typeof error === "string" ? error : error?.reason ?? error?.message ?? t.somethingWrong}</p> : null}
    </li>
  );
}

export function DownloadsTab() {
  const downloads = downloadStore();
  const rows = orderedDownloads(downloads.records.value);
  return (
    <div data-testid="downloads-tab">
      {downloads.listError.value ? <p role="alert">{t.downloadsError} {downloads.listError.value}</p> : null}
      <SpeechDownloadRows />
      {rows.length ? <ul class="model-list">{rows.map((r) => <DownloadRow key={r.id} record={r} />)}</ul> : Object.keys(speechModels().records.value).length ? null : (
        <EmptyState title={t.noDownloadsTitle} body={t.noDownloadsLead} testid="downloads-empty"
          primary={{ label: t.openDiscover, onClick: () => { modelsStore().tab.value = "discover"; } }} />
      )}
    </div>
  );
}

export const unfinishedCount = (records) => Object.values(records).filter(isActive).length;
