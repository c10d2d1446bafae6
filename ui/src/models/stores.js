// The page's one models store, its Discover and hub search choices, and
// the download that asks for a licence first.
import { signal } from "@preact/signals";
import { modelsClient, invoke } from "../ipc/client.js";
import { settingsStore } from "../state/settings.js";
import { details } from "../state/layout.js";
import { createModelsStore } from "./models-store.js";
import { downloadStore, isActive } from "./download-store.js";
import { KEYS, read } from "../state/storage.js";
import { askLicence, licenceAccepted } from "./licence.js";
import { needsLicence } from "./names.js";
import { createModelSettingsStore } from "./model-settings-store.js";
import { loadEngine } from "../state/engine.js";
import { modelSettingsText } from "../strings/tables/model-settings.js";
import { onLanguageChange } from "../strings/language.js";

let shared = null;
export function modelsStore() {
  if (!shared) {
    shared = createModelsStore({ ...modelsClient, pick: (options) => invoke("plugin:dialog|open", { options }) }, {
      dropDownload: (modelId) => {
        const record = downloadStore().forModel(modelId);
        if (record) downloadStore().clear(record.id);
      },
      installedChanged: () => settingsStore().loadModels(),
      defaultChanged: () => settingsStore().load(),
      openPanel: () => { details.value = { open: true, pinned: "models" }; },
      setupModel: () => read(KEYS.setupModel),
      downloading: (id) => isActive(downloadStore().forModel(id)),
      load: (id) => loadEngine(modelsClient, id),
    });
    // A notice is worded in the language it was made in.
    onLanguageChange(() => { shared.notice.value = null; });
  }
  return shared;
}

// The one model settings page, opened from the library or the engine settings.
let settingsPage = null;
export function modelSettings() {
  if (!settingsPage) settingsPage = createModelSettingsStore(modelsClient, { models: modelsStore(), needsLoadText: () => modelSettingsText.needsLoad });
  return settingsPage;
}

// Discover's choices for one visit of the screen; the preference and the
// recommendation outlive it.
export const discover = {
  preference: signal("balanced"),
  recommendedId: signal(null),
  choosing: signal(false),
  category: signal("all"),
  sort: signal("featured"),
  fastestId: signal(null),
  search: signal(""),
  feature: signal("all"),
  maker: signal(null),
  filtersOpen: signal(false),
  hubIncluded: signal(false),
  showTooBig: signal(false),
};

export function resetDiscover() {
  for (const [key, value] of Object.entries({ category: "all", sort: "featured", fastestId: null, search: "", feature: "all", maker: null, filtersOpen: false, hubIncluded: false, showTooBig: false })) {
    discover[key].value = value;
  }
}

let recommendSeq = 0;
export async function recommend(client = modelsClient, preference = discover.preference.peek()) {
  const mine = ++recommendSeq;
  discover.choosing.value = true;
  try {
    const reply = await client.call("models_recommend", { preference });
    if (mine === recommendSeq) discover.recommendedId.value = reply?.model?.id ?? null;
  } catch {
    if (mine === recommendSeq) discover.recommendedId.value = null;
  } finally {
    if (mine === recommendSeq) discover.choosing.value = false;
  }
}

// A hub file's own flag decides; a catalogue entry goes by its licence.
export function asksLicence(entry) {
  if (typeof entry?.permissiveLicence === "boolean") return !entry.permissiveLicence || !!entry.nonCommercial;
  return needsLicence(entry);
}

// Starts the download once its licence is accepted (asked once per id).
export async function downloadWithLicence(entry, downloads = downloadStore()) {
  if (asksLicence(entry) && !licenceAccepted(entry.id)) {
    if (!(await askLicence(entry))) return false;
  }
  return downloads.start(entry.id);
}

// The full-screen hub search and its results, kept while the app runs.
export const hub = {
  open: signal(false),
  query: signal(""),
  result: signal({ state: "idle" }),
  searched: signal(""),
  panelRepo: signal(null),
  filter: signal("fits"),
  fileErrors: signal({}),
};

let hubSeq = 0;
// Runs the search the field holds: a repository opens at once, with no
// request; words go to the hub once the consent allows it.
export async function searchHub(readInput, badLink, client = modelsClient) {
  const input = readInput(hub.query.peek());
  if (input.kind === "empty") return;
  if (input.kind === "bad") {
    hub.result.value = { state: "error", message: badLink };
    return;
  }
  if (input.kind === "repository") {
    hub.searched.value = input.text;
    hub.result.value = { state: "ready", hits: [{ repo: input.text }] };
    openHubRepo(input.text, true);
    return;
  }
  if ([...input.text].length > 100) return;
  const mine = ++hubSeq;
  hub.searched.value = input.text;
  hub.result.value = { state: "loading" };
  try {
    const reply = await client.call("models_hub_search", { text: input.text });
    if (mine !== hubSeq) return;
    const hits = Array.isArray(reply) ? reply : Array.isArray(reply?.hits) ? reply.hits : [];
    if (reply && !Array.isArray(reply) && typeof reply.text === "string" && reply.text.trim()) {
      hub.query.value = reply.text;
      hub.searched.value = reply.text;
    }
    hub.result.value = { state: "ready", hits: hits.filter((h) => typeof h?.repo === "string") };
  } catch (error) {
    if (mine === hubSeq) hub.result.value = { state: "error", message: typeof error === "string" ? error : error?.reason ?? error?.message ?? error?.kind ?? "" };
  }
}

export function openHubRepo(repo, keepOpen = false) {
  if (hub.panelRepo.peek() === repo && !keepOpen) {
    hub.panelRepo.value = null;
    return;
  }
  hub.panelRepo.value = repo;
  const known = modelsStore().hubFiles.peek()[repo];
  modelsStore().loadHubFiles(repo, known?.state === "error");
}
