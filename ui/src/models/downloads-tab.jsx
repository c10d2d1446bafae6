// The Downloads tab and the download row Library shares: state, progress,
// time left and the controls of one download.
import { OwnText } from "../components/own-text.jsx";
import { KEYS, read, remove } from "../state/storage.js";
import { call } from "../ipc/client.js";
import { useLayoutEffect, useRef } from "preact/hooks";
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { fill } from "../strings/language.js";
import { Button, EmptyState } from "../components/controls.jsx";
import { displayName, downloadPercent, formatSize } from "./names.js";
import { secondsLeft, timeLeftText } from "./format.js";
import { modelsText as mt } from "../strings/tables/models.js";
import { downloadStore, isActive, networkTries, networkTryText, orderedDownloads } from "./download-store.js";
import { recordStopText } from "./download-words.js";
import { modelsErrorText } from "../ipc/errors.js";
import { modelsStore } from "./stores.js";
import { NotifyRow } from "./discover-tab.jsx";
import { SpeechDownloadRows } from "../voice/speech-list.jsx";
import { speechModels } from "../voice/speech-models.js";

export function recordName(record, store = modelsStore()) {
  const model = store.model(record.modelId);
  if (model) return displayName(model);
  if (record.displayName || record.name) return displayName(record);
  return store.nameFor(record.modelId);
}

export function statusLine(record) {
  // A download lost to the network says the try to come instead of "Failed".
  const parts = [networkTryText(record, mt) ?? (record.state === "done" ? t.doneInLibrary : t.state[record.state] ?? record.state)];
  if (record.state === "running" && Number(record.bytesPerSec) > 0) parts.push(`${formatSize(record.bytesPerSec)}/s`);
  if (Number(record.total) > 0) {
    let sizes = fill(t.receivedOf, { received: formatSize(record.received ?? 0), total: formatSize(record.total) });
    if (["queued", "running", "paused"].includes(record.state)) sizes += ` (${downloadPercent(record)}%)`;
    parts.push(sizes);
  }
  const left = timeLeftText(secondsLeft(record), { underMinute: t.underMinute, minutes: t.minutesLeft, hours: t.hoursLeft });
  if (left) parts.push(left);
  return parts.join(" · ");
}

// The row's controls by state, first one first. They are drawn in the same
// places whatever the state, so the control a key pressed keeps the focus as
// Pause turns into Resume and Resume into Pause.
function rowActions(record, { name, act, start, clear, open }) {
  const cancel = { testid: "download-cancel", text: t.cancel, label: fill(t.cancelName, { name }), run: () => act("downloads_cancel") };
  const clearIt = { testid: "download-clear", text: t.clear, label: fill(t.clearName, { name }), run: clear };
  switch (record.state) {
    case "queued":
    case "running":
      return [{ testid: "download-pause", text: t.pause, label: fill(t.pauseName, { name }), run: () => act("downloads_pause") }, cancel];
    case "paused":
      return [{ testid: "download-resume", text: t.resume, label: fill(t.resumeName, { name }), run: () => act("downloads_resume") }, cancel];
    case "failed":
      return [{ text: t.tryAgain, run: () => act("downloads_resume") }, clearIt];
    case "cancelled":
      return [{ text: t.downloadAgain, run: start }, clearIt];
    case "done":
      return [{ testid: "download-open", text: t.open, label: fill(t.openInLibrary, { name }), run: open }];
    default:
      return [];
  }
}

// Focus on a row's controls stays in the row: while the row has no controls
// (checking the file) the row holds it, and the first control that comes
// back (a finished row's Open) takes it, so the keyboard never falls back
// to the top of the page.
function useFocusKept(state) {
  const row = useRef(null);
  const inside = useRef(false);
  inside.current = !!row.current?.contains(document.activeElement);
  useLayoutEffect(() => {
    const el = row.current;
    if (!el || !inside.current) return;
    if (el.contains(document.activeElement) && document.activeElement !== el) return;
    (el.querySelector(".row-actions button") ?? el).focus();
  }, [state]);
  return row;
}

export function DownloadRow({ record }) {
  const row = useFocusKept(record.state);
  const downloads = downloadStore();
  const store = modelsStore();
  const name = recordName(record, store);
  const act = (command) => {
    if (command !== "downloads_cancel" || read(KEYS.setupModel) !== record.modelId) return downloads.act(command, record.modelId, { id: record.id });
    // The first run's own download leaves no half file behind when it is cancelled.
    remove(KEYS.setupModel);
    return downloads.act(command, record.modelId, { id: record.id })
      .then((done) => (done ? call("models_delete_partial", { id: record.id }).catch(() => {}) : null));
  };
  const full = record.state === "verifying" || record.state === "done";
  // Why it stopped, by its reason in the page's language. A download lost to
  // the network has its story in the status line (the try to come, or that
  // the tries ran out) and Try again as its action: a second line would
  // tell it twice.
  const lostToNetwork = !!networkTries(record);
  const error = (lostToNetwork ? null : recordStopText(record, Number(record.total) > 0 ? formatSize(record.total) : null)) ||
    downloads.errors.value[record.modelId];
  const openInLibrary = async () => {
    if (!store.model(record.modelId)) await Promise.all([store.loadInstalled(), store.loadCatalogue()]);
    store.tab.value = "library";
    store.showDetails(record.modelId);
    downloads.clear(record.id);
  };
  return (
    <li ref={row} tabIndex={-1} class="download-row" data-testid="download-row" data-state={record.state} data-model={record.modelId}>
      <div class="row-title">
        <span class="row-name"><OwnText text={name} testId="download-name" /></span>
        {record.detail ? <span class="tag">{record.detail}</span> : null}
        <span class="row-actions">
          {rowActions(record, { name, act, start: () => downloads.start(record.modelId), clear: () => downloads.clear(record.id), open: openInLibrary }).map((a) => (
            <Button small data-testid={a.testid} aria-label={a.label} onClick={a.run}>{a.text}</Button>
          ))}
        </span>
      </div>
      <p class="muted" data-testid="download-status">{statusLine(record)}</p>
      <progress max="100" value={full ? 100 : downloadPercent(record)}
        aria-valuetext={record.state === "verifying" ? t.checkingFile : fill(t.percent, { n: full ? 100 : downloadPercent(record) })} />
      {isActive(record) && record.state !== "verifying" ? <NotifyRow /> : null}
      {error ? <p role="alert" class="row-error">{typeof error === "string" ? error : modelsErrorText(error)}</p> : null}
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
