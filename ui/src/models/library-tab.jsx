// The Library tab: the models on this computer, each with its state, its
// Use button and its menu (test speed, default, rename, details, delete).
import { OwnText } from "../components/own-text.jsx";
import { useEffect, useRef } from "preact/hooks";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { projectorLine } from "./projector-line.js";
import { unusableLine } from "./unusable-line.js";
import { modelsText } from "../strings/tables/models.js";
import { fill } from "../strings/language.js";
import { thisMachine, deviceNoun, yourDevice } from "../strings/device.js";
import { Button, EmptyState } from "../components/controls.jsx";
import { engineState, engineBusy, loadingModel, loadFailure, loadEngine, unloadEngine } from "../state/engine.js";
import { TightLoadBox, LoadFailureBox } from "./load-box-views.jsx";
import { settingsStore } from "../state/settings.js";
import { modelsClient } from "../ipc/client.js";
import { displayName, speedLabel, addChatModelPick, recommendedEntry, modelBytes } from "./names.js";
import { fitReason, memoryReason } from "./memory-reason.js";
import { CompanionSections } from "./companions.jsx";
import { SpeechList } from "../voice/speech-list.jsx";
import { voiceText as vt } from "../strings/tables/voice.js";
import { isSystemModel } from "./slow-default.js";
import { codePoints, formatContext, gbSize, benchLine, renameProblem } from "./format.js";
import { Chips, MakerBadge, SpeedBadge, Skeleton } from "./models-parts.jsx";
import { CatalogueCard } from "./discover-tab.jsx";
import { DownloadRow } from "./downloads-tab.jsx";
import { ModelsRamHud } from "./models-ram-hud.jsx";
import { downloadStore, isActive } from "./download-store.js";
import { modelsStore } from "./stores.js";
import { openModelSettings } from "./model-settings-page.jsx";
import { modelSettingsText } from "../strings/tables/model-settings.js";
import { intlLocale } from "../strings/formats.js";
import { focusWhenFree } from "../components/focus.js";

const loadedId = () => {
  const e = engineState.value;
  return e.type === "ready" ? e.model ?? null : null;
};

const shortDate = (seconds) => {
  const n = Number(seconds);
  if (!(n > 0)) return "";
  return new Date(n * 1000).toLocaleDateString(intlLocale(), { day: "numeric", month: "short", year: "numeric" });
};

function RenameForm({ model }) {
  const store = modelsStore();
  const r = store.rename.value;
  const field = useRef(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const name = displayName(model);
  const n = codePoints(r.text);
  const problem = renameProblem(r.text);
  const save = () => {
    if (!problem && !r.saving) store.saveRename(model.id, r.text);
  };
  const saveByPress = useAfterKeys(save, { dimmed: !!problem });
  const cancel = () => {
    store.cancelRename();
    focusWhenFree(() => document.querySelector(`[data-more="${CSS.escape(model.id)}"]`));
  };
  return (
    <div class="rename-form" data-testid="rename-form">
      <input ref={field} class="control" data-testid="rename-input" aria-label={fill(t.renameField, { name })} placeholder={model.name}
        spellcheck={false} value={r.text}
        onInput={(e) => store.typeRename(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") { e.preventDefault(); save(); }
          if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); cancel(); }
        }} />
      <Button kind="primary" small data-testid="rename-save" disabled={r.saving} dimmed={!!problem} onClick={saveByPress} onMouseDown={keepTypingFocus}>{r.saving ? t.saving : t.save}</Button>
      <Button kind="quiet" small onClick={cancel}>{t.cancel}</Button>
      <p class="muted small">{n > 80 ? fill(t.renameLong, { n }) : t.renameNote}</p>
    </div>
  );
}

function RowMenu({ model, busy }) {
  const store = modelsStore();
  const name = displayName(model);
  const menu = useRef(null);
  const tooBig = model.fit === "tooBig" && !model.storageStreaming;
  const testing = store.benchFor.value !== null;
  const loaded = loadedId() === model.id;
  const canDelete = model.canDelete ?? !isSystemModel(model);
  useEffect(() => { menu.current?.querySelector("button:not([disabled])")?.focus(); }, []);
  const close = () => {
    store.menuFor.value = null;
    focusWhenFree(() => document.querySelector(`[data-more="${CSS.escape(model.id)}"]`));
  };
  const keys = (e) => {
    const items = [...menu.current.querySelectorAll("button:not([disabled])")];
    const at = items.indexOf(document.activeElement);
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(); }
    else if (e.key === "ArrowDown") { e.preventDefault(); items[(at + 1) % items.length]?.focus(); }
    else if (e.key === "ArrowUp") { e.preventDefault(); items[(at - 1 + items.length) % items.length]?.focus(); }
    else if (e.key === "Home") { e.preventDefault(); items[0]?.focus(); }
    else if (e.key === "End") { e.preventDefault(); items[items.length - 1]?.focus(); }
  };
  const benchLabel = testing && store.benchFor.value === model.id ? t.testing
    : store.benchError.value?.modelId === model.id ? t.tryAgain : model.bench ? t.testAgain : t.testSpeed;
  const item = (label, onClick, opts = {}) => (
    <button type="button" role="menuitem" class={`menu-item ${opts.danger ? "danger" : ""}`} disabled={opts.disabled} title={opts.title}
      aria-label={opts.aria} data-testid={opts.testId} onClick={() => { store.menuFor.value = null; onClick(); }}>{label}</button>
  );
  return (
    <div ref={menu} class="row-menu" role="menu" aria-label={fill(t.actionsFor, { name })} data-testid="library-menu" onKeyDown={keys}>
      {item(benchLabel, () => store.runBench(model.id), { disabled: engineBusy.value || busy || tooBig || testing, testId: "menu-test-speed", aria: fill(t.testSpeedOf, { name }) })}
      {model.isDefault ? null : item(t.setDefault, () => settingsStore().setDefaultModel(model.id).then(() => store.loadInstalled()),
        { disabled: tooBig || testing, title: tooBig ? fill(t.tooBigDefault, { thisDevice: thisMachine() }) : undefined, testId: "menu-set-default" })}
      {model.canRename === false ? null : item(t.rename, () => store.startRename(model.id), { disabled: busy || testing, testId: "menu-rename" })}
      {model.renamed ? item(t.originalName, () => store.saveRename(model.id, null), { aria: fill(t.originalNameFor, { name }), testId: "menu-original-name" }) : null}
      {isSystemModel(model) ? null : item(modelSettingsText.menuItem, () => openModelSettings(model.id),
        { aria: fill(modelSettingsText.openFor, { name }), testId: "menu-model-settings" })}
      {item(t.details, () => store.showDetails(model.id), { aria: fill(t.detailsFor, { name }), testId: "menu-details" })}
      {item(t.delete, () => { store.confirmDelete.value = model.id; }, {
        danger: true, disabled: !canDelete || loaded || busy, testId: "menu-delete",
        title: !canDelete ? t.cannotDelete : loaded || busy ? t.unloadFirst : undefined,
      })}
    </div>
  );
}

export function LibraryRow({ model }) {
  const store = modelsStore();
  const name = displayName(model);
  const loaded = loadedId() === model.id;
  const loading = loadingModel.value === model.id || (engineState.value.type === "starting" && engineState.value.model === model.id);
  const testing = store.benchFor.value === model.id;
  const failed = loadFailure.value?.modelId === model.id;
  const tooBig = model.fit === "tooBig" && !model.storageStreaming;
  const busy = loading || testing;
  const renaming = store.rename.value?.id === model.id;
  const anyTest = store.benchFor.value !== null;
  const cached = store.speedLabels.value[model.id] ?? null;
  const label = speedLabel(model, cached);
  const pill = testing ? t.testingSpeed : loading ? t.loadingModel : loaded ? (model.fit === "tooBig" ? t.loadedOverFit : t.loaded) : null;
  const use = async () => {
    store.menuFor.value = null;
    store.needsLoadFor.value = null;
    store.failureDetailsFor.value = null;
    if (loaded) await unloadEngine(modelsClient);
    else await loadEngine(modelsClient, model.id);
  };
  const hint = [gbSize(modelBytes(model)), model.detail, model.arch,
    model.params ? fill(t.params, { params: model.params }) : null].filter(Boolean);
  if (model.isDefault && (loaded || busy) && label) hint.push(modelsText.speed[label]);
  const confirm = store.confirmDelete.value === model.id;
  const fitWords = fitReason(model);
  const renamedNote = store.renamed.value?.id === model.id ? (store.renamed.value.restored ? t.originalBack : t.nameSaved) : null;
  const bench = benchLine(model.bench, { withReading: t.benchWithReading, writingOnly: t.benchWriting, unit: t.tokS }, shortDate);
  return (
    <li class="library-row" data-testid="library-row" data-model={model.id}>
      <div class="row-title">
        {renaming ? <RenameForm model={model} /> : (
          <>
            <MakerBadge model={model} />
            <span class="row-name" data-testid="library-name"><OwnText text={name} /></span>
            {pill ? <span class="pill" data-testid="library-state">{pill}</span> : <SpeedBadge model={model} cached={cached} />}
            {model.isDefault ? <span class="pill" data-testid="library-default">{t.default}</span> : null}
            {!model.isDefault && pill ? <SpeedBadge model={model} cached={cached} /> : null}
            {model.storageStreaming ? <span class="pill">{t.streams}</span> : null}
          </>
        )}
        <span class="row-actions">
          {tooBig && !loaded ? null : (
            <Button small kind={loaded ? "secondary" : "primary"} data-testid="library-use"
              aria-label={fill(loaded ? t.unloadName : failed ? t.retryName : t.loadName, { name })}
              title={anyTest ? t.waitForTest : loaded ? t.unload : failed ? t.retry : t.load}
              disabled={engineBusy.value || loading || anyTest} onClick={use}>
              {loaded ? t.unload : failed ? t.retry : t.load}
            </Button>
          )}
          <button type="button" class="btn btn-quiet btn-small more-btn" data-more={model.id} data-testid="library-more"
            aria-label={fill(t.moreFor, { name })} aria-haspopup="menu" aria-expanded={store.menuFor.value === model.id ? "true" : "false"}
            onClick={(e) => { e.stopPropagation(); store.menuFor.value = store.menuFor.peek() === model.id ? null : model.id; }}>⋯</button>
        </span>
      </div>
      {store.menuFor.value === model.id ? <RowMenu model={model} busy={busy} /> : null}
      <p class="row-hint muted">{hint.join(" · ")}</p>
      <div class="row-chips"><Chips model={model} />{model.ctxTrain > 0 ? <span class="muted">{fill(t.context, { ctx: formatContext(model.ctxTrain) })}</span> : null}</div>
      {renaming && store.rename.value.error ? <p role="alert" class="row-error">{store.rename.value.error}</p> : null}
      {renamedNote ? <p role="status" class="muted" data-testid="rename-note">{renamedNote}</p> : null}
      {projectorLine(model) ? <p class="muted" data-testid="library-projector">{projectorLine(model)}</p> : null}
      {model.recommendedForMemory ? <p class="muted" data-testid="library-memory-pick" title={memoryReason(model)}>{t.recommendedMemory}</p> : null}
      {testing ? <p role="status" class="muted">{fill(t.testingOn, { thisDevice: thisMachine() })}</p> : null}
      {tooBig && !loaded ? <p class="muted">{fill(t.tooBigLoad, { thisDevice: thisMachine() })}</p> : null}
      {!loaded && fitWords && model.fit !== "fits" ? <p class="muted">{fitWords}</p> : null}
      {store.benchError.value?.modelId === model.id ? <p role="alert" class="row-error">{fill(t.benchFailed, { name, reason: store.benchError.value.message })}</p> : null}
      {bench ? <p class="muted" data-testid="bench-line">{bench}</p> : null}
      <TightLoadBox model={model} />
      {failed && !loaded && !loading ? <LoadFailureBox model={model} /> : null}
      {confirm ? (
        <div class="delete-confirm" role="group" data-testid="delete-confirm">
          <span>{fill(t.deleteQuestion, { yourDevice: yourDevice() })}</span>
          <Button kind="danger" small data-testid="delete-yes" aria-label={fill(t.confirmDelete, { name })} onClick={() => store.deleteModel(model.id)}>{t.delete}</Button>
          <Button small autofocus data-testid="delete-keep" aria-label={fill(t.keepName, { name })}
            onClick={() => {
              store.confirmDelete.value = null;
              focusWhenFree(() => document.querySelector(`[data-more="${CSS.escape(model.id)}"]`));
            }}>{t.keep}</Button>
        </div>
      ) : null}
    </li>
  );
}

// A model in the folder that cannot be used: named by its id (its record
// may give no name), with why and what to do, Delete and Import beside.
function UnusableRow({ entry }) {
  const store = modelsStore();
  const { reason, step } = unusableLine(entry);
  const confirm = store.confirmDelete.value === entry.id;
  return (
    <li class="library-row" data-testid="library-unusable" data-model={entry.id}>
      <div class="row-title">
        <span class="row-name" data-testid="library-name"><OwnText text={entry.id} /></span>
        <span class="pill" data-testid="library-state">{t.unusablePill}</span>
        <span class="row-actions">
          <Button small kind="danger" data-testid="unusable-delete" aria-label={fill(t.confirmDelete, { name: entry.id })}
            onClick={() => { store.confirmDelete.value = entry.id; }}>{t.delete}</Button>
          <Button small data-testid="unusable-import" disabled={!!store.importing.value} onClick={() => store.importModel()}>{t.import}</Button>
        </span>
      </div>
      {reason ? <p class="row-error" data-testid="unusable-reason">{reason}</p> : null}
      <p class="muted" data-testid="unusable-step">{step}</p>
      {confirm ? (
        <div class="delete-confirm" role="group" data-testid="delete-confirm">
          <span>{fill(t.deleteQuestion, { yourDevice: yourDevice() })}</span>
          <Button kind="danger" small data-testid="delete-yes" aria-label={fill(t.confirmDelete, { name: entry.id })} onClick={() => store.deleteModel(entry.id)}>{t.delete}</Button>
          <Button small autofocus data-testid="delete-keep" aria-label={fill(t.keepName, { name: entry.id })}
            onClick={() => { store.confirmDelete.value = null; }}>{t.keep}</Button>
        </div>
      ) : null}
    </li>
  );
}

export function LibraryTab() {
  const store = modelsStore();
  const installed = store.installed.value;
  const downloads = downloadStore();
  if (installed.state === "idle" || (installed.state === "loading" && !installed.value)) return <Skeleton />;
  if (installed.state === "error") {
    return (
      <div role="alert" class="models-error">
        <p>{t.libraryError}</p><p class="muted">{installed.error}</p>
        <Button onClick={() => store.loadAll()}>{t.tryAgain}</Button>
      </div>
    );
  }
  const visible = (installed.value ?? []).filter((m) => !isSystemModel(m) || (m.systemAvailability && m.systemAvailability !== "unsupported"));
  const ids = new Set(visible.map((m) => m.id));
  const inFlight = Object.values(downloads.records.value).filter((r) => isActive(r) || (r.state === "done" && !ids.has(r.modelId)));
  const own = visible.filter((m) => !isSystemModel(m));
  const unusable = store.unusable.value;
  const hw = store.hardware.value.value;
  const catalogue = store.catalogueList();
  if (!visible.length && !inFlight.length && !unusable.length) {
    const suggested = hw ? catalogue.filter((e) => Number.isFinite(e.suggestedRank)).sort((a, b) => a.suggestedRank - b.suggestedRank) : [];
    const labels = store.speedLabels.value;
    // The one pick the onboarding and the tags name, never one slow here.
    const rid = recommendedEntry(catalogue, labels)?.id ?? null;
    const order = { runs_well: 0, slow: 1, too_big: 2 };
    suggested.sort((a, b) => (b.id === rid) - (a.id === rid) || (order[speedLabel(a, labels[a.id])] ?? 3) - (order[speedLabel(b, labels[b.id])] ?? 3));
    return (
      <div data-testid="library-empty">
        <EmptyState title={t.emptyTitle} body={t.emptyLead} testid="library-empty-state"
          primary={{ label: t.browse, onClick: () => { store.tab.value = "discover"; } }}
          secondary={{ label: t.import, disabled: !!store.importing.value, onClick: () => store.importModel() }} />
        {suggested.length ? (
          <section aria-labelledby="suggested-title">
            <h3 id="suggested-title">{fill(t.suggestedFor, { device: deviceNoun() })}</h3>
            <p class="muted">{fill(t.suggestedLead, { device: deviceNoun() })}</p>
            <ul class="model-list">{suggested.map((e) => <CatalogueCard key={e.id} entry={e} />)}</ul>
          </section>
        ) : null}
      </div>
    );
  }
  const addPick = hw ? addChatModelPick(own, catalogue, recommendedEntry(catalogue, store.speedLabels.value)?.id ?? null) : null;
  return (
    <div data-testid="library-list">
      <ModelsRamHud installed={own} hardware={hw} />
      {/* The same Import as the empty library's, so adding a second model is where the first was. */}
      <p class="library-actions">
        <Button small kind="quiet" data-testid="library-import" disabled={!!store.importing.value}
          onClick={async () => { await store.importModel(); document.querySelector("[data-testid=library-import]")?.focus(); }}>{t.import}</Button>
      </p>
      {inFlight.length ? (
        <ul class="model-list" aria-label={t.downloads}>
          {inFlight.map((r) => <DownloadRow key={r.id} record={r} />)}
        </ul>
      ) : null}
      {own.length || unusable.length ? (
        <section aria-labelledby="downloaded-title">
          <h3 id="downloaded-title">{t.downloadedModels}</h3>
          <ul class="model-list">
            {own.map((m) => <LibraryRow key={m.id} model={m} />)}
            {unusable.map((e) => <UnusableRow key={`unusable:${e.id}`} entry={e} />)}
          </ul>
        </section>
      ) : null}
      {addPick ? (
        <section aria-labelledby="add-chat-title" data-testid="library-add-chat">
          <h3 id="add-chat-title">{t.addChatModel}</h3>
          <ul class="model-list"><CatalogueCard entry={addPick} /></ul>
        </section>
      ) : null}
      <SpeechList heading={vt.libraryTitle} installedOnly />
      <section aria-labelledby="search-models-title" data-testid="library-search-models">
        <h3 id="search-models-title">{t.searchModels}</h3>
        <CompanionSections library />
      </section>
    </div>
  );
}
