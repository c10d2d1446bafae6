// A model's settings page and its speed-test dialog: what the page shows,
// the draft the person edits, saving (which restarts a loaded model), the
// recorded runs kept in local storage, and the dialog's phases. One rule:
// the page and the dialog each carry a generation number, and a reply of
// an older one is dropped, so a late answer never reopens or repaints what
// the person has closed or moved on from.
import { batch, effect, signal } from "@preact/signals";
import { modelsErrorText } from "../ipc/errors.js";
import { engineState, engineBusy, loadingModel } from "../state/engine.js";
import { KEYS, read, write } from "../state/storage.js";
import { displayName } from "./names.js";
import {
  applyRun, backendOf, buildRun, changed, chooseBackend, contextBounds, defaultLayers, defaultSettings, engineOf,
  hasGpu, pageSettings, problems, readRuns, recordRun, resettable, sameSettings, testProgress,
} from "./model-settings-rules.js";

// The progress display is paced as if the test ran this long.
export const PACE_SEC = 10;
const TICK_MS = 250;

// An error as one sentence: capitalised, with its full stop.
function sentence(error) {
  const text = modelsErrorText(error);
  const up = text.charAt(0).toUpperCase() + text.slice(1);
  return up && !/[.!?]$/.test(up) ? `${up}.` : up;
}

export function createModelSettingsStore(client, env) {
  const models = env.models;
  const storage = env.storage ?? { read: (key) => read(key), write: (key, value) => write(key, value) };
  const now = env.now ?? (() => Date.now());
  const random = env.random ?? Math.random;
  const timers = { set: env.setInterval ?? ((fn, ms) => setInterval(fn, ms)), clear: env.clearInterval ?? ((id) => clearInterval(id)) };
  const needsLoad = env.needsLoadText ?? (() => "");
  const s = { page: signal(null), dialog: signal(null) };
  let pageGen = 0;
  let testGen = 0;
  let ticker = null;
  let stopWatch = null;

  const loadedNow = (id) => {
    const e = engineState.peek();
    return e.type === "ready" && e.model === id;
  };
  const loadingNow = (id) => {
    const e = engineState.peek();
    return (e.type === "starting" && e.model === id) || (engineBusy.peek() && loadingModel.peek() === id);
  };
  s.isLoaded = (id) => {
    const e = engineState.value;
    return e.type === "ready" && e.model === id;
  };

  const patch = (fields) => {
    const p = s.page.peek();
    if (p) s.page.value = { ...p, ...fields };
  };
  // Every change of the person's clears the error and the saved notice.
  const edit = (fields) => patch({ ...fields, error: null, notice: null });

  s.problems = (p = s.page.value) => (p?.status === "ready" ? problems(p.draft, { bounds: p.bounds, cores: p.cores, gpu: p.gpu }) : {});
  s.changed = (p = s.page.value) => p?.status === "ready" && changed(p);
  s.resettable = (p = s.page.value) => p?.status === "ready" && resettable(p);
  s.canSave = (p = s.page.value) => s.changed(p) && !p.saving && Object.keys(s.problems(p)).length === 0;

  s.open = async (modelId) => {
    const model = models.model(modelId);
    if (!model) return false;
    const mine = ++pageGen;
    const hardware = models.hardware.peek().value ?? null;
    const engine = { saved: engineOf(storage.read(KEYS.modelEngine + modelId)), draft: null };
    const backend = { saved: backendOf(storage.read(KEYS.modelBackend + modelId)), draft: null };
    engine.draft = engine.saved;
    backend.draft = backend.saved;
    s.page.value = {
      modelId, name: displayName(model), status: "loading", error: null, notice: null, saving: false,
      engine, backend, runs: readRuns(storage.read(KEYS.modelSpeedRuns + modelId)),
      cores: Number(hardware?.cores) > 0 ? Number(hardware.cores) : 1, gpu: hasGpu(hardware),
      wasLoaded: loadedNow(modelId), saved: null, draft: null, defaults: null, bounds: null, layers: 0,
    };
    try {
      const reply = await client.call("models_settings_get", { id: modelId });
      if (mine !== pageGen) return false;
      const entry = models.catalogueList().find((e) => e.id === modelId) ?? null;
      const bounds = contextBounds({ ctxTrain: model.ctxTrain, saved: reply?.ctxSize, recommended: entry?.recommendedCtx });
      const layers = defaultLayers(hardware, entry);
      const saved = pageSettings(reply ?? {}, { hardware, entry });
      patch({
        status: "ready", saved, draft: saved, bounds, layers,
        defaults: defaultSettings({ bounds, recommended: entry?.recommendedCtx, saved: reply?.ctxSize, layers }),
      });
      return true;
    } catch (error) {
      if (mine === pageGen) patch({ status: "error", error: sentence(error) });
      return false;
    }
  };

  s.close = () => {
    pageGen += 1;
    s.closeTest();
    s.page.value = null;
  };

  s.change = (update) => {
    const p = s.page.peek();
    if (p?.status === "ready") edit({ draft: update(p.draft) });
  };

  s.setBackend = (to) => {
    const p = s.page.peek();
    if (p?.status !== "ready") return;
    edit({ draft: chooseBackend(p.draft, p.backend.draft, to, p.layers), backend: { ...p.backend, draft: to } });
  };

  s.reset = () => {
    const p = s.page.peek();
    if (p?.status !== "ready" || p.saving) return;
    edit({ draft: p.defaults, backend: { ...p.backend, draft: "auto" }, engine: { ...p.engine, draft: "auto" } });
  };

  s.useRun = (run) => {
    const p = s.page.peek();
    if (p?.status !== "ready" || engineBusy.peek()) return;
    const applied = applyRun(run, { bounds: p.bounds });
    edit({ draft: applied.settings, backend: { ...p.backend, draft: applied.backend } });
  };

  // Answers true when saved.
  s.save = async () => {
    const p = s.page.peek();
    if (!p || !s.canSave(p)) return false;
    const mine = pageGen;
    const loaded = loadedNow(p.modelId) || p.wasLoaded;
    const settingsChanged = !sameSettings(p.saved, p.draft);
    patch({ saving: true, restarting: settingsChanged && loaded, error: null, notice: null });
    try {
      if (settingsChanged) {
        await client.call("models_settings_set", { id: p.modelId, settings: p.draft });
        await models.loadInstalled();
      }
      if (p.engine.draft !== p.engine.saved) storage.write(KEYS.modelEngine + p.modelId, p.engine.draft);
      if (p.backend.draft !== p.backend.saved) storage.write(KEYS.modelBackend + p.modelId, p.backend.draft);
      if (mine !== pageGen) return true;
      const now = s.page.peek();
      patch({
        saving: false, restarting: false, saved: p.draft,
        engine: { ...now.engine, saved: p.engine.draft }, backend: { ...now.backend, saved: p.backend.draft },
        notice: settingsChanged && loaded ? "restarted" : "saved",
      });
      return true;
    } catch (error) {
      if (mine === pageGen) patch({ saving: false, restarting: false, error: sentence(error) });
      return false;
    }
  };

  // The speed-test dialog.
  const stopTicker = () => {
    if (ticker !== null) timers.clear(ticker);
    ticker = null;
    stopWatch?.();
    stopWatch = null;
  };
  const patchDialog = (mine, fields) => {
    const d = s.dialog.peek();
    if (mine === testGen && d) s.dialog.value = { ...d, ...fields };
  };

  s.openTest = () => {
    const p = s.page.peek();
    if (!p) return;
    testGen += 1;
    s.dialog.value = { modelId: p.modelId, phase: "ready", progressPct: 0, elapsedSec: 0, genTps: null, promptTps: null, ttftMs: null, error: null };
  };

  // Closing during loading or running cancels the test.
  s.closeTest = () => {
    const d = s.dialog.peek();
    testGen += 1;
    stopTicker();
    if (d && (d.phase === "loading" || d.phase === "running")) {
      batch(() => {
        models.benchError.value = null;
      });
      Promise.resolve(client.call("models_bench_cancel", {})).catch(() => {});
    }
    s.dialog.value = null;
  };

  const measuring = (mine, startedAt) => {
    patchDialog(mine, { phase: "running", progressPct: Math.max(25, s.dialog.peek()?.progressPct ?? 0) });
    if (ticker !== null) return;
    ticker = timers.set(() => {
      const d = s.dialog.peek();
      if (mine !== testGen || !d) return;
      const elapsed = now() - startedAt.value;
      patchDialog(mine, { elapsedSec: Math.min(PACE_SEC, Math.floor(elapsed / 1000)), progressPct: testProgress(d.progressPct, elapsed, PACE_SEC) });
    }, TICK_MS);
  };

  // Answers the recorded run, or null.
  s.startTest = async () => {
    const p = s.page.peek();
    const d = s.dialog.peek();
    if (!p || !d || d.phase === "loading" || d.phase === "running" || models.benchFor.peek()) return null;
    const mine = ++testGen;
    const id = p.modelId;
    if (p.status === "ready" && p.draft.storageStreaming && !p.saved.storageStreaming && Object.keys(s.problems(p)).length === 0) {
      if (!(await s.save()) || mine !== testGen) return null;
    }
    const startedAt = { value: now() };
    const last = models.model(id)?.bench ?? null;
    if (loadedNow(id)) {
      patchDialog(mine, { phase: "running", progressPct: 12, genTps: last?.genTps ?? null, promptTps: last?.promptTps ?? null, error: null });
      measuring(mine, startedAt);
    } else {
      patchDialog(mine, { phase: "loading", progressPct: 20, error: null });
      // The test loads the model first; measuring starts once it is ready.
      stopWatch = effect(() => {
        const e = engineState.value;
        if (e.type === "ready" && e.model === id && mine === testGen) {
          startedAt.value = now();
          queueMicrotask(() => measuring(mine, startedAt));
        }
      });
    }
    const reply = await models.runBench(id);
    if (mine !== testGen) return null;
    stopTicker();
    if (!reply || typeof reply.genTps !== "number") {
      const failure = models.benchError.peek();
      patchDialog(mine, { phase: "error", progressPct: 0, error: failure?.modelId === id ? failure.message : needsLoad() });
      return null;
    }
    const result = models.model(id)?.bench ?? reply;
    const page = s.page.peek();
    const run = buildRun({
      modelId: id, result, draft: page?.draft ?? null, backend: page?.backend.draft ?? backendOf(storage.read(KEYS.modelBackend + id)),
      ctxTrain: models.model(id)?.ctxTrain, durationSec: Math.max(1, Math.round((now() - startedAt.value) / 1000)), now: now(), random,
    });
    const runs = recordRun(page?.modelId === id ? page.runs : readRuns(storage.read(KEYS.modelSpeedRuns + id)), run);
    storage.write(KEYS.modelSpeedRuns + id, JSON.stringify(runs));
    if (page?.modelId === id) patch({ runs });
    patchDialog(mine, { phase: "done", progressPct: 100, genTps: result.genTps, promptTps: result.promptTps, ttftMs: result.ttftMs ?? null });
    return run;
  };

  // Why the Speed test button is off, or null.
  s.testBlocked = () => {
    const p = s.page.value;
    if (!p) return "busy";
    if (engineBusy.value || loadingNow(p.modelId)) return "busy";
    if (models.benchFor.value !== null) return "testing";
    if (p.saving) return "saving";
    if (models.model(p.modelId)?.fit === "tooBig" && !p.draft?.storageStreaming) return "tooBig";
    return null;
  };

  return s;
}
