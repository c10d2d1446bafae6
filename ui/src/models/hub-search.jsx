// The hub search: a full-screen search inside Discover, its results, one
// repository's files at a time, and the curated list before any search.
import { useEffect, useRef } from "preact/hooks";
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { fill } from "../strings/language.js";
import { thisMachine, deviceNoun } from "../strings/device.js";
import { Button, SegmentedControl } from "../components/controls.jsx";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import { consentStore } from "../network/stores.js";
import { navigate } from "../shell/router.js";
import { displayName, downloadPercent, formatSize } from "./names.js";
import { estimateFit, rankHits, readHubInput, sizeEstimate, MAX_QUERY } from "./hub.js";
import { byPreference, trendOrder } from "./catalogue.js";
import { FitBadge, Chips } from "./models-parts.jsx";
import { downloadStore, isActive } from "./download-store.js";
import { modelsStore, discover, hub, searchHub, openHubRepo, downloadWithLicence } from "./stores.js";
import { codePoints } from "./format.js";
import { backArrow } from "../components/arrows.js";
import { focusWhenFree } from "../components/focus.js";

export function openHubSearch() {
  modelsStore().detailsId.value = null;
  hub.open.value = true;
  requestAnimationFrame(() => document.querySelector("[data-testid=hub-search-input]")?.focus());
}

function closeHubSearch() {
  hub.open.value = false;
  focusWhenFree(() => document.querySelector("[data-testid=hub-search-open]"));
}

export function HubTrigger() {
  return <Button data-testid="hub-search-open" title={t.hubIntro} onClick={openHubSearch}>{t.hubSearchTitle}</Button>;
}

const blocked = (text) => /network blocked|blocked in the network|all connections are blocked|network_blocked/i.test(text);
const declined = (text) => /consent declined|consent_declined|the user did not allow|prompt closed/i.test(text);

function FileRow({ file }) {
  const record = downloadStore().forModel(file.id);
  const canRun = file.runsHere !== false;
  const tooBig = file.fit === "tooBig";
  const error = downloadStore().errors.value[file.id];
  const errorText = error === undefined || error === null ? null : typeof error === "string" ? error : error.reason ?? error.message ?? error.kind ?? "";
  let button;
  if (file.installed) button = <Button small disabled>{t.inLibrary}</Button>;
  else if (record && isActive(record)) button = <Button small onClick={() => { hub.open.value = false; modelsStore().tab.value = "downloads"; }}>{`${record.state === "paused" ? t.paused : t.downloading} · ${downloadPercent(record)}%`}</Button>;
  else if (!canRun) button = <Button small disabled>{t.download}</Button>;
  else if (tooBig) button = <Button small disabled aria-label={fill(t.fileTooBig, { file: file.filename })}>{t.tooBig}</Button>;
  else button = <Button small kind="primary" data-testid="hub-file-download" onClick={() => downloadWithLicence({ ...file, name: file.filename })}>{t.download}</Button>;
  return (
    <li class="hub-file" data-testid="hub-file">
      <span class="row-name">{file.filename}</span> <FitBadge fit={file.fit} />
      <span class="muted"> {formatSize(file.sizeBytes)} · {file.quant}</span>
      {!canRun ? <span class="tag">{t.doesNotRun}</span> : file.chatModel === false ? <span class="tag">{t.notChat}</span> : null}
      {file.licence ? <span class="tag">{fill(t.licenceTag, { licence: file.licence })}</span> : null}
      <Chips model={file} />
      {button}
      {!canRun ? <p class="muted">{fill(t.cannotRunType, { architecture: String(file.architecture ?? "").toUpperCase() })}</p> : null}
      {canRun && file.chatModel === false ? <p class="muted">{t.noChatFormat}</p> : null}
      {errorText !== null ? <p role="alert" class="row-error">{declined(errorText) ? t.downloadNotStarted : blocked(errorText) ? t.downloadBlocked : errorText}</p> : null}
    </li>
  );
}

function RepoPanel({ repo }) {
  const store = modelsStore();
  const files = store.hubFiles.value[repo];
  if (!files || files.state === "loading") return <p role="status">{fill(t.readingFiles, { repo })}</p>;
  if (files.state === "error") {
    const needsAccount = /needs a hugging face account/i.test(files.error);
    const name = repo.split("/")[1] ?? repo;
    return (
      <div role="alert">
        <p>{blocked(files.error) ? t.allBlocked : files.error}</p>
        {needsAccount ? (
          <Button small onClick={() => { hub.query.value = (/gguf/i.test(name) ? name : `${name} GGUF`).slice(0, MAX_QUERY); searchHub(readHubInput, t.badLink); }}>{t.communityVersions}</Button>
        ) : <Button small onClick={() => { hub.panelRepo.value = null; openHubRepo(repo); }}>{t.tryAgain}</Button>}
      </div>
    );
  }
  const all = files.value ?? [];
  if (!all.length) return <p>{t.noHubFiles}</p>;
  const shown = hub.filter.value === "fits" ? all.filter((f) => f.installed || (f.fit !== "tooBig" && f.runsHere !== false)) : all;
  const hidden = all.length - shown.length;
  return (
    <div class="repo-panel">
      <p class="muted">{fill(t.fitEstimated, { thisDevice: thisMachine() })}</p>
      {hidden ? <p class="muted">{fill(hidden === 1 ? t.hiddenOne : t.hiddenMany, { n: hidden, device: deviceNoun() })}</p> : null}
      {shown.length ? <ul class="model-list">{byPreference(shown, discover.preference.value).map((f) => <FileRow key={f.id} file={f} />)}</ul>
        : <p>{fill(t.noFileFits, { device: deviceNoun() })}</p>}
    </div>
  );
}

function HitRow({ hit }) {
  const open = hub.panelRepo.value === hit.repo;
  const usable = modelsStore().hardware.value.value?.usableRam;
  const estimate = sizeEstimate(hit.repo);
  return (
    <li class="hub-hit" data-testid="hub-hit" data-repo={hit.repo}>
      <span class="row-name" title={hit.repo.length > 40 ? hit.repo : undefined}>{hit.repo}</span>
      {estimate !== null ? <span class="muted"> ~{formatSize(estimate)}</span> : null}
      {estimate !== null ? <FitBadge fit={estimateFit(estimate, usable)} /> : null}
      <Button small data-testid="hub-hit-open" aria-label={fill(open ? t.closeRepo : t.openRepo, { repo: hit.repo })}
        onClick={() => openHubRepo(hit.repo)}>{open ? t.close : t.open}</Button>
      {open ? <RepoPanel repo={hit.repo} /> : null}
    </li>
  );
}

function Curated() {
  const store = modelsStore();
  const list = store.catalogueList();
  if (!list.length) return <div><h3>{t.nothingSearched}</h3><p>{fill(t.nothingSearchedLead, { thisDevice: thisMachine() })}</p></div>;
  const fits = hub.filter.value === "fits" ? list.filter((e) => e.fit !== "tooBig") : list;
  const pref = discover.preference.value;
  const rows = (pref === "balanced" ? trendOrder(fits) : byPreference(trendOrder(fits), pref)).slice(0, 24);
  return (
    <section data-testid="hub-curated">
      <p class="muted">{fill(t.curatedLine, { device: deviceNoun() })}</p>
      {rows.length ? (
        <ul class="model-list">
          {rows.map((e) => {
            const record = downloadStore().forModel(e.id);
            return (
              <li key={e.id} class="hub-curated-row">
                <span class="row-name">{displayName(e)}</span> <span class="tag">{formatSize(e.sizeBytes)}</span> <FitBadge fit={e.fit} />
                <p class="muted" lang="en" dir="ltr">{e.goodFor || e.summary}</p>
                <Chips model={e} />
                {e.installed ? <Button small disabled>{t.inLibrary}</Button> : record && isActive(record) ? <span>{downloadPercent(record)}%</span>
                  : <Button small kind="primary" onClick={() => downloadWithLicence(e)}>{t.download}</Button>}
              </li>
            );
          })}
        </ul>
      ) : <p>{t.noCurated}</p>}
    </section>
  );
}

export function HubResults() {
  const r = hub.result.value;
  const asking = !!consentStore().current.value;
  if (asking && r.state === "loading") return <p role="status" data-testid="hub-waiting">{t.waitingAnswer}</p>;
  if (r.state === "loading") return <p role="status">{t.searchingHub}</p>;
  if (r.state === "error") {
    const text = r.message ?? "";
    if (blocked(text)) return <div role="alert"><p>{t.allBlocked}</p><Button small onClick={() => navigate("network")}>{t.openNetwork}</Button></div>;
    if (declined(text)) return <div role="alert"><p>{t.searchNotSent}</p><Button small onClick={() => searchHub(readHubInput, t.badLink)}>{t.searchAgain}</Button></div>;
    const shown = /can't reach hugging face/i.test(text) ? fill(t.hubOffline, { device: thisMachine() }) : text.replaceAll("this computer", thisMachine());
    return <div role="alert"><p data-testid="hub-error">{shown}</p><Button small onClick={() => searchHub(readHubInput, t.badLink)}>{t.tryAgain}</Button></div>;
  }
  if (r.state === "idle") return <Curated />;
  const usable = modelsStore().hardware.value.value?.usableRam;
  const hits = rankHits(r.hits, usable);
  if (!hits.length) {
    return hub.searched.value ? <div><h3>{`${t.noModelsFor} “${hub.searched.value}”`}</h3><p>{t.fewerWords}</p></div> : <h3>{t.nothingSearched}</h3>;
  }
  const fitsOnly = hub.filter.value === "fits";
  const shown = fitsOnly ? hits.filter((h) => {
    const files = modelsStore().hubFiles.value[h.repo];
    if (files?.state === "ready") return files.value.some((f) => f.installed || (f.fit !== "tooBig" && f.runsHere !== false));
    const estimate = sizeEstimate(h.repo);
    return estimate === null ? !(Number(usable) > 0) : estimateFit(estimate, usable) !== "tooBig";
  }) : hits;
  const hidden = hits.length - shown.length;
  return (
    <div data-testid="hub-results">
      <p>{`${t.resultsFor} “${hub.searched.value}”`}</p>
      {hidden ? <p class="muted">{fill(hidden === 1 ? t.hiddenOne : t.hiddenMany, { n: hidden, device: deviceNoun() })} <Button small onClick={() => { hub.filter.value = "all"; }}>{t.allResults}</Button></p> : null}
      {shown.length ? <ul class="model-list">{shown.map((h) => <HitRow key={h.repo} hit={h} />)}</ul> : <p>{fill(t.noFileFits, { device: deviceNoun() })}</p>}
      <p class="muted small">{t.upTo20}</p>
    </div>
  );
}

export function HubSearchScreen() {
  const field = useRef(null);
  const asking = !!consentStore().current.value;
  const loading = hub.result.value.state === "loading";
  const input = readHubInput(hub.query.value);
  const long = input.kind === "search" && codePoints(input.text) > MAX_QUERY;
  const valid = input.kind !== "empty" && !long;
  useEffect(() => { field.current?.focus(); }, []);
  const searching = useSubmitAfterKeys(() => {
    const typed = readHubInput(hub.query.peek());
    const tooLong = typed.kind === "search" && codePoints(typed.text) > MAX_QUERY;
    if (typed.kind !== "empty" && !tooLong && !asking && !loading) searchHub(readHubInput, t.badLink);
  }, { dimmed: !valid });
  return (
    <section class="hub-search" data-testid="hub-search-screen" aria-labelledby="hub-title"
      onKeyDown={(e) => { if (e.key === "Escape" && !e.defaultPrevented) { e.preventDefault(); closeHubSearch(); } }}>
      <Button kind="quiet" small data-testid="hub-search-back" onClick={closeHubSearch}>{backArrow()} {t.models}</Button>
      <h2 id="hub-title">{t.hubSearchTitle}</h2>
      <p class="muted">{t.hubIntro}</p>
      <form onSubmit={searching.submit}>
        <input ref={field} class="control" data-testid="hub-search-input" placeholder={t.hubPlaceholder} aria-label={t.hubPlaceholder}
          value={hub.query.value} disabled={asking || loading} onInput={(e) => { hub.query.value = e.currentTarget.value; }} />
        <Button type="submit" kind={valid ? "primary" : "secondary"} data-testid="hub-search-go" disabled={asking || loading} {...searching.press}>{t.search}</Button>
        {long ? <p class="muted" data-testid="hub-limit">{`${t.upTo100} ${fill(t.upToCount, { count: codePoints(input.text), max: MAX_QUERY })}`}</p> : null}
      </form>
      <div class="hub-filters">
        <SegmentedControl label={t.searchFilter} value={hub.filter.value}
          options={[{ value: "fits", label: fill(t.fitsDevice, { device: deviceNoun() }) }, { value: "all", label: t.allResults }]}
          onChange={(v) => { hub.filter.value = v; }} />
        <SegmentedControl label={t.whatMatters} value={discover.preference.value}
          options={["fast", "balanced", "best"].map((p) => ({ value: p, label: t.preference[p] }))}
          onChange={(v) => { discover.preference.value = v; }} />
        <p class="muted small">{t.preferenceLine[discover.preference.value]}</p>
      </div>
      <HubResults />
    </section>
  );
}
