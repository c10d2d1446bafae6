// The Models screen: its header and device facts, the three tabs, the
// notice bar, and the work it starts on opening and stops on closing.
import { companionsStore } from "./companions.jsx";
import { useEffect } from "preact/hooks";
import { effect } from "@preact/signals";
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button } from "../components/controls.jsx";
import { modelsClient, invoke, launchFlags } from "../ipc/client.js";
import { notifDownloads } from "../state/prefs.js";
import { engineState, loadingModel, loadFailure } from "../state/engine.js";
import { startSpeedRefresh } from "./speed-refresh.js";
import { speedEstimate, failureBox } from "./load-boxes.js";
import { NoticeBar, SpeedBadge } from "./models-parts.jsx";
import { LibraryTab } from "./library-tab.jsx";
import { DiscoverTab } from "./discover-tab.jsx";
import { DownloadsTab, recordName, unfinishedCount } from "./downloads-tab.jsx";
import { downloadStore } from "./download-store.js";
import { createClearing } from "./download-clearing.js";
import { noticeOnDone } from "./download-notice.js";
import { modelsStore, discover, recommend, resetDiscover, hub } from "./stores.js";
import { takeHubSetup } from "./setup-handoff.js";
import { openHubSearch } from "./hub-search.jsx";
import { displayName, speedLabel } from "./names.js";
import { gbSize, formatContext } from "./format.js";
import { fitReason } from "./memory-reason.js";
import { ModelSettingsPage } from "./model-settings-page.jsx";
import { modelSettings } from "./stores.js";
import "./models.css";

import { TABS, factsLine, tabStep } from "./screen-rules.js";

function Tabs() {
  const store = modelsStore();
  const unfinished = unfinishedCount(downloadStore().records.value);
  const rtl = typeof document !== "undefined" && document.documentElement.dir === "rtl";
  const keys = (e) => {
    const key = rtl && (e.key === "ArrowLeft" || e.key === "ArrowRight") ? (e.key === "ArrowLeft" ? "ArrowRight" : "ArrowLeft") : e.key;
    const next = tabStep(key, TABS.indexOf(store.tab.peek()));
    if (next === null) return;
    e.preventDefault();
    store.tab.value = TABS[next];
    requestAnimationFrame(() => document.getElementById(`models-tab-${TABS[next]}`)?.focus());
  };
  return (
    <div role="tablist" aria-label={t.models} class="segmented models-tabs" data-testid="models-segmented-tabs" onKeyDown={keys}>
      {TABS.map((tab) => (
        <button key={tab} type="button" role="tab" id={`models-tab-${tab}`} class="segment" data-testid={`models-tab-${tab}`}
          aria-selected={store.tab.value === tab ? "true" : "false"} aria-controls="models-panel" tabIndex={store.tab.value === tab ? 0 : -1}
          onClick={() => { store.tab.value = tab; }}>
          {t.tabs[tab]}
          {tab === "downloads" && unfinished ? <span class="tab-count" aria-label={fill(t.unfinished, { n: unfinished })}> {unfinished}</span> : null}
        </button>
      ))}
    </div>
  );
}

// Opening the screen starts its subscriptions and loads; closing stops
// every timer it started.
function useScreenWork() {
  useEffect(() => {
    const store = modelsStore();
    const downloads = downloadStore();
    const stops = [];
    downloads.subscribe();
    store.loadAll();
    recommend(modelsClient);
    if (takeHubSetup()) {
      store.info(t.setupDone);
      store.tab.value = "discover";
      if (launchFlags.isOn("hub_search")) openHubSearch();
    }
    const clearing = createClearing({
      installedHas: (id) => store.installedList().some((m) => m.id === id),
      reload: () => Promise.all([store.loadInstalled(), store.loadCatalogue()]),
      clear: (id) => downloads.clear(id),
    });
    stops.push(effect(() => clearing.update(downloads.records.value)));
    stops.push(startSpeedRefresh(store, modelsClient, engineState));
    stops.push(() => clearing.stop());
    stops.push(downloads.whenDone(() => Promise.all([store.loadInstalled(), store.loadCatalogue(), companionsStore().readAll()])));
    stops.push(noticeOnDone(downloads, {
      wanted: () => notifDownloads.peek(),
      plugin: (command, args) => invoke(command, args),
      nameFor: (record) => recordName(record, store),
    }));
    let preference = discover.preference.peek();
    stops.push(effect(() => {
      const now = discover.preference.value;
      if (now === preference) return;
      preference = now;
      discover.recommendedId.value = null;
      recommend(modelsClient, now);
    }));
    let sort = discover.sort.peek();
    stops.push(effect(() => {
      const now = discover.sort.value;
      if (now === sort) return;
      sort = now;
      if (now === "fastest") {
        modelsClient.call("models_recommend", { preference: "fast" }).then((r) => { discover.fastestId.value = r?.model?.id ?? null; }, () => {});
      }
    }));
    // A row's picture part follows the engine: a projector that ended the
    // engine, or that a load refused, is known once the engine starts again,
    // which may be after the screen read its rows.
    let engineType = engineState.peek().type;
    stops.push(effect(() => {
      const now = engineState.value.type;
      if (now === engineType) return;
      engineType = now;
      store.loadInstalled();
    }));
    // The automatic default follows the installed ids, their default flags
    // and the loaded model.
    let shape = null;
    stops.push(effect(() => {
      const list = store.installed.value.value;
      const e = engineState.value;
      if (!list) return;
      const now = JSON.stringify([list.map((m) => [m.id, !!m.isDefault]), e.type === "ready" ? e.model : null]);
      if (now === shape) return;
      shape = now;
      store.autoDefault();
    }));
    const closeMenu = (e) => {
      if (!e.target.closest?.(".row-menu, .more-btn")) store.menuFor.value = null;
    };
    document.addEventListener("pointerdown", closeMenu);
    stops.push(() => document.removeEventListener("pointerdown", closeMenu));
    return () => {
      for (const stop of stops) stop();
      store.menuFor.value = null;
      modelSettings().close();
      store.stopHardwareRetry();
      resetDiscover();
    };
  }, []);
}

export function ModelsScreen() {
  useScreenWork();
  const store = modelsStore();
  const hw = store.hardware.value.value;
  const tab = store.tab.value;
  const catalogueReady = store.catalogue.value.state === "ready" && (store.catalogue.value.value ?? []).length > 0;
  return (
    <section class="screen models-screen" data-testid="view-models" aria-labelledby="models-title">
      <header class="models-head">
        <h2 id="models-title">{t.models}</h2>
        {hw ? <p class="muted" data-testid="models-facts">{factsLine(hw)}</p> : null}
        {tab === "discover" && !hub.open.value && catalogueReady && store.hardware.value.state !== "error" ? (
          <Button small data-testid="models-sync" aria-label={t.syncLabel} title={t.syncTooltip} disabled={store.syncing.value}
            onClick={() => store.syncCatalogue()}>{store.syncing.value ? t.syncing : t.syncTooltip}</Button>
        ) : null}
      </header>
      <Tabs />
      <NoticeBar notice={store.notice.value} onDismiss={() => { store.notice.value = null; }} />
      <div id="models-panel" role="tabpanel" aria-labelledby={`models-tab-${tab}`}>
        {tab === "library" ? <LibraryTab /> : tab === "discover" ? <DiscoverTab /> : <DownloadsTab />}
      </div>
      <ModelSettingsPage />
    </section>
  );
}

// The right-hand panel while the Models screen shows: the chosen model.
export function ModelDetailsPanel() {
  const store = modelsStore();
  const id = store.detailsId.value;
  const list = store.installed.value;
  if (!id) {
    const any = store.installedList().length > 0;
    return (
      <div data-testid="model-details-empty">
        <h3>{t.noSelection}</h3>
        <p>{t.noSelectionLead}</p>
        <Button onClick={() => { store.tab.value = any ? "library" : "discover"; }}>{any ? t.showLibrary : t.browseModels}</Button>
      </div>
    );
  }
  const model = store.model(id);
  if (!model) return <p>{list.state === "ready" ? t.notInLibrary : t.readingLibrary}</p>;
  const e = engineState.value;
  const loaded = e.type === "ready" && e.model === id;
  const loading = !loaded && (loadingModel.value === id || (e.type === "starting" && e.model === id));
  const failure = loaded || loading ? null : failureBox(loadFailure.value, id, displayName(model), t, (other) => store.nameFor(other));
  const cached = store.speedLabels.value[id] ?? null;
  const estimate = speedLabel(model, cached) ? speedEstimate(model, cached, t, { thisDevice: thisMachine(), lang: document.documentElement.lang || "en" }) : null;
  // The state line gives the engine's sentence alone, not the row's "Could not load {name}." form.
  const failed = failure ? fill(t.stateFailed, { sentence: failure.sentence }) : null;
  const fitWord = t.fitWord[model.fit] ?? t.fitWord.unknown;
  const reason = fitReason(model);
  const fit = model.fit === "unknown" || !model.fit ? t.fitWord.unknown
    : reason && reason.toLowerCase().startsWith(fitWord.toLowerCase()) ? reason : reason ? `${fitWord}. ${reason}` : fitWord;
  return (
    <div data-testid="model-details">
      <h3>{displayName(model)}</h3>
      <dl class="facts">
        <dt>{t.size}</dt><dd>{gbSize(model.totalSizeBytes > 0 ? model.totalSizeBytes : model.sizeBytes)}</dd>
        <dt>{t.contextWord}</dt><dd>{model.ctxTrain > 0 ? fill(t.tokens, { ctx: formatContext(model.ctxTrain) }) : t.notStated}</dd>
        {speedLabel(model, cached) ? <><dt>{t.speedWord}</dt><dd><SpeedBadge model={model} cached={cached} />{estimate ? <span class="muted" data-testid="speed-estimate"> {estimate}</span> : null}</dd></> : null}
        <dt>{t.source}</dt><dd>{model.source === "hub" ? "Hugging Face" : model.source === "imported" ? t.addedFromDevice : t.tolvarCatalogue}</dd>
        <dt>{t.fit}</dt><dd>{fill(fit, { thisDevice: thisMachine() })}</dd>
        <dt>{t.stateWord}</dt><dd data-testid="model-details-state">{loaded ? t.stateLoaded : loading ? t.loadingModel : failed ?? (e.type === "ready" ? t.stateOther : t.stateNot)}</dd>
        <dt>{t.file}</dt><dd class="path">{model.path ?? ""}</dd>
      </dl>
    </div>
  );
}
