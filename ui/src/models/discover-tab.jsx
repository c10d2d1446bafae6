// The Discover tab: the catalogue grouped by what fits this computer, with
// categories, filters, sorts, the details sheet and the import form.
import { OwnText } from "../components/own-text.jsx";
import { showLargerModels } from "../state/prefs.js";
import { useEffect, useRef } from "preact/hooks";
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { modelsText as mt } from "../strings/tables/models.js";
import { fill } from "../strings/language.js";
import { thisMachine, deviceNoun } from "../strings/device.js";
import { fitReason } from "./memory-reason.js";
import { Button, EmptyState, Switch } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { useVirtualizer } from "../components/virtualizer.js";
import { launchFlags } from "../ipc/client.js";
import { notifDownloads, setNotifDownloads } from "../state/prefs.js";
import { displayName, downloadPercent, formatSize, recommendedEntry } from "./names.js";
import { CompanionSections } from "./companions.jsx";
import { SpeechList } from "../voice/speech-list.jsx";
import { dictation } from "../voice/dictation.js";
import { formatContext, formatCount, gbSize, memoryEstimate, releaseText, sizeIsKnown } from "./format.js";
import { discoverGroups, makerCounts, popularity, suggestedEntries } from "./catalogue.js";
import { orderedHubFiles, entryDownloadSize } from "./hub.js";
import { Chips, FitBadge, LicenceTag, MakerBadge, SpeedBadge, Skeleton } from "./models-parts.jsx";
import { downloadStore, isActive, isUnderWay, networkTryText } from "./download-store.js";
import { modelsStore, discover, downloadWithLicence, hub } from "./stores.js";
import { HubSearchScreen, HubTrigger } from "./hub-search.jsx";
import { PictureSection } from "./picture-section.jsx";
import { isHandheld } from "../platform/device.js";
import { intlLocale } from "../strings/formats.js";

const CATEGORIES = ["all", "chat", "reasoning", "coding", "vision", "voice", "search"];
const SORTS = ["featured", "fastest", "downloads", "likes", "newest"];
const FEATURES = ["all", "vision", "reasoning", "tools", "long_context"];

export function NotifyRow() {
  return (
    <label class="notify-row">
      <Switch checked={notifDownloads.value} label={t.notifyMe} testId="notify-switch" onChange={(on) => setNotifDownloads(on)} />
      <span>{t.notifyMe}</span>
    </label>
  );
}

// A download under way on its card: its state, where to follow it, and
// Pause or Resume and Cancel while it runs. One lost to the network says the
// try to come; the Downloads tab holds its controls.
function DownloadStrip({ entry, record }) {
  const downloads = downloadStore();
  const name = displayName(entry);
  const pct = downloadPercent(record);
  const verifying = record.state === "verifying";
  const waiting = !isActive(record);
  return (
    <div class="download-strip" data-testid="download-strip" data-state={record.state}>
      {waiting ? null : <progress aria-label={fill(t.downloadOf, { name })} max="100" value={verifying ? undefined : pct} />}
      <span role="status" data-testid="download-strip-state">
        {waiting ? networkTryText(record, mt) : `${record.state === "paused" ? t.paused : t.downloading} · ${pct}%`}
      </span>
      <button type="button" class="link-btn" data-testid="download-strip-follow"
        onClick={() => { modelsStore().sheetEntry.value = null; modelsStore().tab.value = "downloads"; }}>
        {t.followDownload}
      </button>
      {verifying || waiting ? null : (
        <>
          {record.state === "paused"
            ? <Button small aria-label={fill(t.resumeName, { name })} onClick={() => downloads.act("downloads_resume", entry.id, { id: record.id })}>{t.resume}</Button>
            : <Button small aria-label={fill(t.pauseName, { name })} onClick={() => downloads.act("downloads_pause", entry.id, { id: record.id })}>{t.pause}</Button>}
          <Button small aria-label={fill(t.cancelName, { name })} onClick={() => downloads.act("downloads_cancel", entry.id, { id: record.id })}>{t.cancel}</Button>
        </>
      )}
      {waiting ? null : <NotifyRow />}
    </div>
  );
}

function actionOf(entry, record) {
  if (entry.installed) return { label: t.inLibrary, disabled: true };
  if (record && isUnderWay(record)) return null;
  if (entry.hubRepo) return { label: t.chooseFile, open: true };
  return { label: entry.fit === "tooBig" ? t.downloadAnyway : t.download };
}

export function CatalogueCard({ entry, inRecommended = false }) {
  const store = modelsStore();
  const downloads = downloadStore();
  const record = downloads.forModel(entry.id);
  const name = displayName(entry);
  const action = actionOf(entry, record);
  const pop = popularity(entry);
  const error = downloads.errors.value[entry.id];
  const open = () => { store.sheetEntry.value = entry; };
  const owner = entry.hubRepo ? entry.hubRepo.split("/")[0] : null;
  // A row not checked against the hub carries a size that was never measured:
  // it is not shown, nor the memory reckoned from it.
  const sized = sizeIsKnown(entry);
  const meta = [sized ? gbSize(entry.sizeBytes) : null, sized && memoryEstimate(entry.sizeBytes) ? fill(t.ramEstimate, { size: formatSize(memoryEstimate(entry.sizeBytes)) }) : null,
    entry.ctx ? formatContext(entry.ctx) : null].filter(Boolean).join(" · ");
  return (
    <li class="catalogue-row" data-testid="catalogue-row" data-model={entry.id}>
      {!inRecommended && entry.fit && entry.id === recommendedEntry(store.catalogueList(), store.speedLabels.value)?.id ? <p class="tag" data-testid="recommended-tag">{fill(t.recommendedFor, { thisDevice: thisMachine() })}</p> : null}
      <div class="row-title">
        <MakerBadge model={entry} />
        <button type="button" class="link-btn row-name" data-testid="catalogue-name" onClick={open}><OwnText text={name} /></button>
        {entry.hubVerified === false ? <span class="tag" data-testid="catalogue-unchecked" title={t.uncheckedHint}>{t.unchecked}</span> : null}
        {action ? (
          <Button small kind={action.disabled ? "secondary" : "primary"} disabled={action.disabled || downloads.starting.value.has(entry.id)} data-testid="catalogue-action"
            aria-label={action.disabled || action.open ? undefined : sized ? `${action.label} ${name}, ${gbSize(entry.sizeBytes)}` : `${action.label} ${name}`}
            onClick={() => (action.open ? open() : downloadWithLicence(entry))}>{action.label}</Button>
        ) : null}
      </div>
      <p class="row-hint muted">
        {owner && owner !== entry.provider ? <span>{owner} · </span> : null}
        {entry.fit ? <SpeedBadge model={entry} /> : null} {meta}
      </p>
      {/* The catalogue is written in English only: shown as English, its full stop stays at its end. */}
      <p class="row-summary" lang="en" dir="ltr" onClick={open}>{entry.goodFor || entry.summary}</p>
      {record && isUnderWay(record) ? <DownloadStrip entry={entry} record={record} /> : null}
      {error ? <p role="alert" class="row-error">{typeof error === "string" ? error : error?.sentence ?? error?.reason ?? error?.message ?? t.somethingWrong}</p> : null}
      <div class="row-foot">
        <Chips model={entry} />
        {pop.downloads || pop.likes ? (
          <span class="muted">
            <span aria-label={fill(t.downloadsCount, { count: formatCount(pop.downloads) })}>↓ {formatCount(pop.downloads)}</span> · <span aria-label={fill(t.likesCount, { count: formatCount(pop.likes) })}>♥ {formatCount(pop.likes)}</span>
            {pop.released ? <span> · {releaseText(pop.released)}</span> : null}
          </span>
        ) : null}
        <button type="button" class="link-btn" onClick={open}>{t.details}</button>
      </div>
    </li>
  );
}

function HubFileRow({ file, entry }) {
  const downloads = downloadStore();
  const record = downloads.forModel(file.id);
  const canRun = file.runsHere !== false;
  const tooBig = file.fit === "tooBig";
  let button;
  if (file.installed) button = <Button small disabled>{t.inLibrary}</Button>;
  else if (record && isUnderWay(record)) {
    button = (
      <Button small data-testid="hub-file-follow" onClick={() => { modelsStore().sheetEntry.value = null; modelsStore().tab.value = "downloads"; }}>
        {networkTryText(record, mt) ?? `${record.state === "paused" ? t.paused : t.downloading} · ${downloadPercent(record)}%`}
      </Button>
    );
  }
  else {
    button = (
      <Button small kind="primary" disabled={!canRun || tooBig || downloads.starting.value.has(file.id)} data-testid="hub-file-download"
        onClick={async () => {
          if (await downloadWithLicence({ ...file, name: file.filename, licenceUrl: entry?.licenceUrl })) modelsStore().sheetEntry.value = null;
        }}>{tooBig ? t.tooBig : t.download}</Button>
    );
  }
  const error = downloads.errors.value[file.id];
  return (
    <li class="hub-file" data-testid="hub-file">
      <span class="row-name"><OwnText text={file.filename} /></span> <FitBadge fit={file.fit} />
      <span class="muted"> {formatSize(file.sizeBytes)} · {file.quant}</span>
      {button}
      {error ? <p role="alert" class="row-error">{typeof error === "string" ? error : error?.reason ?? error?.message ?? t.somethingWrong}</p> : null}
    </li>
  );
}

export function DetailsSheet() {
  const store = modelsStore();
  const entry = store.sheetEntry.value;
  const title = useRef(null);
  useEffect(() => {
    if (!entry) return;
    if (entry.hubRepo) store.loadHubFiles(entry.hubRepo);
    title.current?.focus();
  }, [entry?.id]);
  if (!entry) return null;
  const close = () => { store.sheetEntry.value = null; };
  const name = displayName(entry);
  const files = entry.hubRepo ? store.hubFiles.value[entry.hubRepo] : null;
  const ordered = files?.state === "ready" ? orderedHubFiles(files.value) : [];
  const size = entryDownloadSize(entry, ordered);
  const sized = sizeIsKnown(entry) || ordered.some((f) => Number(f.sizeBytes) > 0);
  const record = downloadStore().forModel(entry.id);
  const action = entry.hubRepo ? null : actionOf(entry, record);
  const pop = popularity(entry);
  const checked = entry.verified?.computer?.checkedOn;
  return (
    <Modal labelledBy="catalogue-sheet-title" testId="catalogue-details-sheet" onClose={close} class="modal-card catalogue-sheet">
      <header class="row-title">
        <MakerBadge model={entry} size={20} />
        <h2 id="catalogue-sheet-title" ref={title} tabIndex={-1}>{name}</h2>
        <button type="button" class="btn btn-quiet btn-small" aria-label={t.close} onClick={close}>×</button>
      </header>
      {entry.provider ? <p class="muted">{fill(t.madeBy, { maker: entry.provider })}</p> : null}
      <p lang="en" dir="ltr">{entry.goodFor || entry.summary}</p>
      {entry.goodFor && entry.summary && entry.goodFor !== entry.summary ? <p class="muted" lang="en" dir="ltr">{entry.summary}</p> : null}
      {entry.fit ? <p><SpeedBadge model={entry} /> {fitReason(entry)}</p> : null}
      <dl class="facts">
        {sized ? <><dt>{t.downloadSize}</dt><dd>{entry.vision ? fill(t.includesVision, { size: gbSize(size) }) : gbSize(size)}</dd></> : null}
        {sized && memoryEstimate(size) ? <><dt>{t.estimatedMemory}</dt><dd>{fill(t.ramEstimate, { size: formatSize(memoryEstimate(size)) })}</dd></> : null}
        {entry.ctx ? <><dt>{t.contextWord}</dt><dd>{formatContext(entry.ctx)}</dd></> : null}
        <dt>{t.quantization}</dt><dd>{ordered[0]?.quant ?? entry.quant ?? ""}</dd>
        <dt>{t.licence}</dt><dd><LicenceTag model={entry} />{entry.nonCommercial ? <span class="tag"> {t.nonCommercial}</span> : null}</dd>
        <dt>{t.capabilities}</dt><dd><Chips model={entry} /></dd>
        <dt>{t.popularity}</dt><dd>{fill(t.downloadsCount, { count: formatCount(pop.downloads) })} · {fill(t.likesCount, { count: formatCount(pop.likes) })}</dd>
        <dt>{t.deviceTest}</dt><dd>{checked ? `${fill(t.testedOn, { device: deviceNoun() })} (${checked})` : fill(t.notTestedOn, { device: deviceNoun() })}</dd>
      </dl>
      {entry.hubRepo ? (
        <section>
          <h3>{t.downloadableFiles}</h3>
          {!files || files.state === "loading" ? <p role="status">{t.loadingFiles}</p> : null}
          {files?.state === "error" ? <p role="alert">{files.error} <Button small onClick={() => store.loadHubFiles(entry.hubRepo, true)}>{t.tryAgain}</Button></p> : null}
          {files?.state === "ready" && !ordered.length ? <p>{t.noFiles}</p> : null}
          {ordered.length ? <ul class="model-list">{ordered.map((f) => <HubFileRow key={f.id} file={f} entry={entry} />)}</ul> : null}
        </section>
      ) : null}
      <div class="modal-actions">
        <Button onClick={close}>{t.close}</Button>
        {action ? <Button kind="primary" disabled={action.disabled || downloadStore().starting.value.has(entry.id)} data-testid="sheet-action"
          onClick={async () => { if (await downloadWithLicence(entry)) close(); }}>{action.label}</Button> : null}
      </div>
    </Modal>
  );
}

function ModelList({ entries, label, testId }) {
  const scroller = useRef(null);
  const big = entries.length > 40;
  const v = useVirtualizer(big, entries.length, { estimateSize: () => 120, overscan: 6, getScrollElement: () => document.getElementById("main-region") });
  if (!big) return <ul class="model-list" aria-label={label} data-testid={testId}>{entries.map((e) => <CatalogueCard key={e.id} entry={e} />)}</ul>;
  const items = v?.getVirtualItems?.() ?? [];
  return (
    <ul ref={scroller} class="model-list virtual" aria-label={label} data-testid={testId} style={{ height: `${v?.getTotalSize?.() ?? 0}px`, position: "relative" }}>
      {items.map((it) => (
        <div key={entries[it.index].id} data-index={it.index} ref={v.measureElement} style={{ position: "absolute", top: 0, width: "100%", transform: `translateY(${it.start}px)` }}>
          <CatalogueCard entry={entries[it.index]} />
        </div>
      ))}
    </ul>
  );
}

function ImportForm() {
  const store = modelsStore();
  const busy = !!store.importing.value;
  return (
    <section class="import-form" data-testid="import-form" aria-labelledby="import-title">
      <h3 id="import-title">{t.importTitle}</h3>
      <p>{t.importLead}</p>
      <p class="muted">{t.importSplit}</p>
      <label><input type="checkbox" data-testid="import-terms" checked={store.importTicked.value}
        onChange={(e) => { store.importTicked.value = e.currentTarget.checked; }} /> {t.importAgree}</label>
      <Button kind="primary" data-testid="import-pick" disabled={busy || !store.importTicked.value}
        onClick={async () => { await store.importModel(); document.querySelector("[data-testid=import-pick]")?.focus(); }}>{busy ? t.adding : t.addFromFile}</Button>
      <p class="muted small">{t.importLicence}</p>
      <p role="status" class="muted">{busy ? fill(t.addingFile, { file: store.importing.value }) : ""}</p>
    </section>
  );
}

function Toolbar({ list }) {
  const makers = makerCounts(list);
  const badge = (discover.sort.value !== "featured" ? 1 : 0) + (discover.maker.value ? 1 : 0) + (discover.feature.value !== "all" ? 1 : 0);
  const select = (label, value, options, onChange) => (
    <label class="filter-select">{label}
      <select class="control" value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        {options.map(([v, text]) => <option key={v} value={v}>{text}</option>)}
      </select>
    </label>
  );
  return (
    <div class="discover-toolbar">
      <input class="control" type="search" data-testid="discover-search" placeholder={t.searchPlaceholder} aria-label={t.searchModels}
        value={discover.search.value}
        onInput={(e) => { discover.search.value = e.currentTarget.value; }}
        onKeyDown={(e) => {
          if (e.key === "Escape" && discover.search.peek()) { e.preventDefault(); e.stopPropagation(); discover.search.value = ""; }
        }} />
      <Button small aria-expanded={discover.filtersOpen.value ? "true" : "false"} data-testid="discover-filters"
        onClick={() => { discover.filtersOpen.value = !discover.filtersOpen.peek(); }}>{t.filters}{badge ? ` (${badge})` : ""}</Button>
      {launchFlags.isOn("hub_search") ? <HubTrigger /> : null}
      {discover.filtersOpen.value ? (
        <div class="filters-panel">
          {select(t.sortModels, discover.sort.value, SORTS.map((s) => [s, t.sort[s]]), (v) => { discover.sort.value = v; })}
          {makers.length >= 2 ? select(t.maker, discover.maker.value ?? "", [["", fill(t.allMakers, { n: list.length })], ...makers.map((m) => [m.maker, `${m.maker} (${m.count})`])],
            (v) => { discover.maker.value = v || null; }) : null}
          {select(t.feature, discover.feature.value, FEATURES.map((f) => [f, t.features[f]]), (v) => { discover.feature.value = v; })}
          {badge ? <Button small onClick={() => { discover.sort.value = "featured"; discover.feature.value = "all"; discover.maker.value = null; }}>{t.resetFilters}</Button> : null}
        </div>
      ) : null}
      <div class="category-chips" role="group" aria-label={t.byCategory}>
        {CATEGORIES.map((c) => (
          <button key={c} type="button" class="chip" aria-pressed={discover.category.value === c ? "true" : "false"} data-testid={`category-${c}`}
            onClick={() => { discover.category.value = c; if (c === "voice") discover.maker.value = null; }}>{t.category[c]}</button>
        ))}
      </div>
    </div>
  );
}

export function DiscoverTab() {
  const store = modelsStore();
  if (launchFlags.isOn("hub_search") && hub.open.value) return <HubSearchScreen />;
  const catalogue = store.catalogue.value;
  const hw = store.hardware.value;
  const list = catalogue.value ?? [];
  const ready = catalogue.state === "ready" && list.length > 0;
  const body = (() => {
    if (catalogue.state === "idle" || (catalogue.state === "loading" && !catalogue.value)) return <Skeleton />;
    if (catalogue.state === "error") {
      return <div role="alert"><p>{t.catalogueError}</p><p class="muted">{catalogue.error}</p><Button onClick={() => store.loadCatalogue()}>{t.tryAgain}</Button></div>;
    }
    if (!list.length) {
      return <EmptyState title={t.noModelsTitle} body={t.noModelsLead} primary={{ label: t.tryAgain, disabled: store.catalogueLoads.value > 0, onClick: () => store.loadCatalogue() }} />;
    }
    if (hw.state === "error") {
      return (
        <>
          {store.checkingHardware.value ? <p role="status">{t.checkingDevice}</p> : (
            <p role="status" class="models-notice" data-tone="info">{fill(t.hardwareUnread, { device: thisMachine() })} <Button small onClick={() => store.checkHardwareAgain()}>{t.checkAgain}</Button></p>
          )}
          <ModelList entries={list} label={t.modelsToDownload} />
        </>
      );
    }
    const category = discover.category.value;
    if (category === "search") return <CompanionSections />;
    // With the balanced preference Discover leads with the model the first
    // run and the Library recommend; another preference asks the app's pick.
    const preference = discover.preference.value;
    const firstRunPick = preference === "balanced" ? recommendedEntry(store.catalogueList(), store.speedLabels.value)?.id ?? null : null;
    const groups = discoverGroups(list, {
      category, feature: discover.feature.value, search: discover.search.value, sort: discover.sort.value,
      preference,
      recommendedId: discover.sort.value === "fastest" ? discover.fastestId.value : firstRunPick ?? discover.recommendedId.value,
      freeDisk: hw.value?.freeDisk ?? null, hubFiles: Object.fromEntries(Object.entries(store.hubFiles.value).filter(([, v]) => v.state === "ready").map(([k, v]) => [k, v.value])),
      maker: discover.maker.value, labels: store.speedLabels.value,
    });
    const device = thisMachine();
    const plain = category === "all" && discover.feature.value === "all" && !discover.search.value.trim() && discover.sort.value === "featured";
    const shown = groups.popular ? groups.popular.length : groups.recommended.length + groups.also.length;
    const tooLargeShown = discover.showTooBig.value || showLargerModels.value;
    const top = suggestedEntries(store.catalogueList(), store.speedLabels.value);
    return (
      <>
        {plain && top.length ? (
          <section data-testid="discover-suggested">
            <h3>{fill(t.suggestedFor, { device: deviceNoun() })}</h3>
            <ul class="model-list">{top.map((e) => <CatalogueCard key={e.id} entry={e} />)}</ul>
            <h3 class="discover-all">{t.allModels}</h3>
          </section>
        ) : null}
        {discover.choosing.value && !discover.recommendedId.value && !groups.popular ? <p role="status">{t.choosing}</p> : groups.popular ? (
          <section><h3>{t.sort[discover.sort.value]}</h3><ModelList entries={groups.popular} testId="discover-popular" /></section>
        ) : (
          <>
            {groups.recommended.length ? <section data-testid="discover-recommended"><h3>{fill(t.recommendedFor, { thisDevice: device })}</h3>
              <ul class="model-list">{groups.recommended.map((e) => <CatalogueCard key={e.id} entry={e} inRecommended />)}</ul></section> : null}
            {groups.also.length ? <section><h3>{fill(t.alsoFits, { device })}</h3><ModelList entries={groups.also} testId="discover-also" /></section> : null}
          </>
        )}
        {groups.nothingFits && !tooLargeShown ? (
          <EmptyState title={fill(t.nothingFitsTitle, { device })} body={fill(t.nothingFitsLead, { device })} testid="nothing-fits"
            primary={{ label: fill(t.showTooLarge, { device }), onClick: () => { discover.showTooBig.value = true; } }} />
        ) : !shown && !(category === "voice") ? (
          <EmptyState title={t.noMatchTitle} body={fill(t.noMatchLead, { device })}
            primary={{ label: t.showAll, onClick: () => { discover.category.value = "all"; discover.feature.value = "all"; discover.search.value = ""; discover.maker.value = null; } }} />
        ) : !shown && dictation().absent.value ? (
          <EmptyState title={t.noVoiceTitle}
            primary={{ label: t.showAll, onClick: () => { discover.category.value = "all"; discover.maker.value = null; } }} />
        ) : null}
        {category === "voice" ? <SpeechList search={discover.search.value} /> : null}
        {tooLargeShown && groups.tooLarge.length ? <section data-testid="too-large-group"><h3>{fill(t.tooLargeFor, { device })}</h3><ModelList entries={groups.tooLarge} /></section> : null}
        {!isHandheld && launchFlags.isOn("image_generation") && (category === "all" || category === "vision") ? <PictureSection /> : null}
      </>
    );
  })();
  return (
    <div data-testid="discover-tab">
      {ready && hw.state !== "error" ? <Toolbar list={list} /> : null}
      {!(ready && hw.state !== "error") && launchFlags.isOn("hub_search") ? <HubTrigger /> : null}
      {ready && store.syncStatus.value ? <p class="muted small">{fill(t.syncLine, { count: store.syncStatus.value.totalCount, when: syncedWhen(store.syncStatus.value.syncedAtEpochMs) })}</p> : null}
      {store.syncConfirmed.value ? <p role="status" class="muted">{fill(t.synced, { count: store.syncStatus.value?.syncedCount ?? 0, device: thisMachine() })}</p> : null}
      {store.syncError.value ? <p role="alert" class="row-error">{store.syncError.value.message}</p> : null}
      {body}
      <ImportForm />
      <DetailsSheet />
    </div>
  );
}

export function syncedWhen(ms, now = Date.now()) {
  const age = now - Number(ms);
  if (!(Number(ms) > 0)) return "";
  if (age < 60_000) return t.justNow;
  if (age < 3_600_000) return fill(t.minutesAgo, { n: Math.floor(age / 60_000) });
  if (age < 86_400_000) return fill(t.hoursAgo, { n: Math.floor(age / 3_600_000) });
  return new Date(Number(ms)).toLocaleDateString(intlLocale(), { month: "short", day: "numeric" });
}

