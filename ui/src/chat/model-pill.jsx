// The model pill in the composer: the chat's model, whether it is loaded,
// what is under way for it, and the sheet in which the person chooses among
// this device's models, a paired computer's and their own servers', and sets
// the thinking effort.
import { useEffect, useRef, useState } from "preact/hooks";
import { chatBarText as t } from "../strings/tables/chat-bar.js";
import { chatText } from "../strings/tables/chat.js";
import { serversText } from "../strings/tables/servers.js";
import { fill } from "../strings/language.js";
import { engineState } from "../state/engine.js";
import { settingsStore } from "../state/settings.js";
import { layout } from "../state/layout.js";
import { deviceClass } from "../platform/device.js";
import { call } from "../ipc/client.js";
import { trapTab, inertOutside } from "../components/focus.js";
import { downloadStore } from "../models/download-store.js";
import { consentStore } from "../network/stores.js";
import { localOptions, serverOptions, deviceOptions, assembleOptions, groupOptions, modelState, shortName, modelNameOf } from "./model-options.js";
import { pickerKey } from "./picker-nav.js";
import { assistantModelKey, assistantOf } from "./assistant-defaults.js";
import { activityOf, pillTitle } from "./pill.js";
import { LEVELS, canThink, hasEffort, effortOf, chooseEffort } from "./effort.js";
import { parseServerRef, serverLabel, serverModelLine, serverNotices } from "../servers/server-refs.js";

// A command another build may not have: absent, not built or failing gives
// no rows; the sheet still lists this device's models.
async function rowsOf(command, pick) {
  try {
    return pick(await call(command, {}));
  } catch {
    return [];
  }
}

const providersOf = () => rowsOf("providers_list", (r) => (Array.isArray(r?.providers) ? r.providers : Array.isArray(r) ? r : []));
const devicesOf = () => rowsOf("link_models", (r) => (Array.isArray(r?.devices) ? r.devices : Array.isArray(r) ? r : []));

function cloudShort(label) {
  const text = String(label ?? "");
  const cut = text.lastIndexOf(" · ");
  return (cut >= 0 ? text.slice(cut + 3) : text).replace(/\s*\([^)]*\)\s*$/, "");
}

export function ModelPill({ store }) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [servers, setServers] = useState([]);
  const [devices, setDevices] = useState([]);
  // The list as read for the chat's own server model: whether it was read, and whether it could be.
  const [serverList, setServerList] = useState({ loaded: false, unreadable: false });
  const pill = useRef(null);
  const list = useRef(null);
  const sheet = useRef(null);
  const pressed = useRef(false);
  const held = useRef(null);
  const settings = settingsStore().settings.value ?? {};
  const key = store.selectedModelKey.value;
  const assistantKey = assistantModelKey(assistantOf(store.assistants.value, { assistantId: store.selectedAssistantId.value }));
  const defaultId = settings.defaultModel?.model ?? store.defaultModelId.value?.model ?? null;
  const models = store.usableModels.value;
  const installed = store.installedModels.value;
  const nameOf = (id) => modelNameOf(id, [models, installed], t);
  const defaultName = defaultId ? models.find((m) => m.id === defaultId) && nameOf(defaultId) : null;
  const memoryId = models.find((m) => m.recommendedForMemory)?.id ?? null;
  // A model too big for memory may still stream from storage on a computer.
  const desktop = deviceClass === "computer";
  const local = localOptions(models, t, { defaultId, defaultName, selected: key, memoryId, thisDevice: chatText.thisDevice, desktop });
  const options = assembleOptions(local, deviceOptions(devices, t, { selected: key }),
    serverOptions(servers, t, { localOnly: !!settings.localOnly, selected: key, assistantKey }), t);
  const systemIds = new Set(models.filter((m) => m.source === "system").map((m) => m.id));
  const groups = groupOptions(options, t, systemIds);
  // The keys walk the rows in the order they are shown.
  const rows = groups.flatMap((g) => g.rows).map((row, at) => ({ ...row, index: at }));
  let at = 0;
  for (const g of groups) g.rows = g.rows.map(() => rows[at++]);
  const effective = key || defaultId || "";
  const state = modelState(effective, engineState.value);
  const selectedIndex = Math.max(0, rows.findIndex((r) => r.value === key));
  const chosen = rows[selectedIndex];
  let name;
  if (key.startsWith("cloud:")) name = cloudShort(chosen.label);
  else if (key.startsWith("link:")) name = chosen.label.slice(chosen.label.indexOf(": ") + 2).split(" · ")[0];
  else if (key) name = shortName(nameOf(key));
  else name = defaultName ? shortName(defaultName) : chosen.label;
  const model = models.find((m) => m.id === effective) ?? null;
  const thinks = !!model && (canThink(model) || hasEffort(model));
  const effort = thinks ? effortOf(model, settings) : "off";
  const downloads = Object.values(downloadStore().records.value);
  const asking = consentStore().current.value;
  const consentAsksAbout = asking?.purpose === "model_download"
    ? downloads.find((d) => (d.state === "queued" || d.state === "running") && !(d.received > 0))?.modelId ?? null : null;
  const activity = activityOf({ downloads, consentAsksAbout, engine: engineState.value, nameOf }, t);
  const deferred = store.deferredModelSwitch?.value;
  const replyHere = store.busy.value && store.streamingHere.value;
  const pictures = store.composerAttachments.value.some((a) => a?.kind === "image" || a?.kind === "picture" || String(a?.mime ?? "").startsWith("image/"));
  const blind = pictures && !!model && model.vision === false;
  const phone = layout.value.width === "phone";
  const serverRef = parseServerRef(key);
  const serverName = serverRef ? serverModelLine(serverLabel(servers, key), serverRef.model, serversText) : null;
  const notices = serverNotices({ servers, ...serverList, localOnly: !!settings.localOnly }, key,
    store.composerAttachments.value, serversText);

  // A server model needs the server's state before anything is sent to it.
  useEffect(() => {
    if (!key.startsWith("cloud:")) return undefined;
    let live = true;
    call("providers_list", {}).then(
      (r) => {
        if (!live) return;
        setServers(Array.isArray(r?.providers) ? r.providers : Array.isArray(r) ? r : []);
        setServerList({ loaded: true, unreadable: false });
      },
      () => { if (live) setServerList({ loaded: true, unreadable: true }); },
    );
    return () => { live = false; };
  }, [key]);

  const openSheet = () => {
    setActive(selectedIndex);
    setOpen(true);
    providersOf().then(setServers);
    devicesOf().then(setDevices);
  };
  const close = (refocus = true) => {
    setOpen(false);
    // The page is let go before focus goes back to the pill.
    held.current?.();
    if (refocus) pill.current?.focus();
  };
  const choose = (row) => {
    if (!row || row.disabled) return;
    close();
    if (row.value !== key) store.chooseModel(row.value);
  };
  const keys = (e) => {
    const step = pickerKey(open, e.key, rows, active);
    if (!step) return;
    if (step.act === "close") {
      if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); }
      close(e.key === "Escape");
      return;
    }
    e.preventDefault();
    if (step.act === "open") openSheet();
    else if (step.act === "choose") choose(rows[active]);
    else setActive(step.index);
  };

  // A press outside the panel closes it (the phone's dialog has its scrim).
  useEffect(() => {
    if (!open || phone) return undefined;
    const outside = (e) => {
      if (!sheet.current?.contains(e.target) && !pill.current?.contains(e.target)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open, phone]);
  useEffect(() => {
    if (!open || !phone) return undefined;
    list.current?.focus();
    const release = inertOutside(sheet.current?.parentElement);
    held.current = release;
    return () => {
      held.current = null;
      release();
    };
  }, [open, phone]);
  useEffect(() => {
    if (open) list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [open, active]);

  const setEffort = (level) => {
    if (model) settingsStore().update(chooseEffort(model, settings, level)).catch(() => {});
  };
  const cancelDownload = () => {
    if (activity?.downloadId) downloadStore().act("downloads_cancel", activity.downloadId);
  };
  const badge = activity ? (activity.kind === "loading" ? t.loadingBadge : `↓ ${activity.pct}%`) : null;

  const body = (
    <div id="model-sheet" ref={sheet} class={phone ? "modal model-sheet model-sheet-modal" : "model-sheet"} data-testid="model-sheet"
      role="dialog" aria-modal={phone ? "true" : undefined} aria-label={t.chooseModel}
      onKeyDown={(e) => {
        if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(); }
        else if (phone) trapTab(e, sheet.current);
      }}>
      <header><strong>{t.chooseModel}</strong> <a href="#/models" data-testid="model-sheet-manage" onClick={() => setOpen(false)}>{t.manageModels}</a>
        <button type="button" class="btn btn-quiet btn-small" onClick={() => close()}>{t.close}</button></header>
      {activity ? (
        <div class="model-activity" data-testid="model-activity" role="status">
          <span>{activity.text}</span> <a href="#/models" onClick={() => setOpen(false)}>{t.models}</a>
          {activity.kind === "downloading" ? <button type="button" class="btn btn-quiet btn-small" onClick={cancelDownload}>{t.cancel}</button> : null}
          {activity.kind !== "loading" ? <progress max="100" value={activity.pct} /> : null}
        </div>
      ) : null}
      {replyHere ? <p class="muted" data-testid="model-applies-next">{t.appliesNext}</p> : null}
      <ul role="listbox" ref={list} tabIndex={-1} aria-label={t.chooseModel} aria-activedescendant={`model-row-${active}`} onKeyDown={keys}>
        {groups.map((g) => (
          <li role="presentation" key={g.title ?? ""}>
            {g.title ? <div class="model-group-title" role="presentation" data-testid="model-group">{g.title}</div> : null}
            <ul role="group" aria-label={g.title ?? undefined}>
              {g.rows.map((row) => {
                const m = models.find((x) => x.id === row.value);
                return (
                  <li role="option" id={`model-row-${row.index}`} data-index={row.index} aria-selected={row.value === key ? "true" : "false"}
                    aria-disabled={row.disabled ? "true" : undefined} data-active={row.index === active ? "true" : undefined}
                    data-testid="model-row" data-fit={m?.fit ?? undefined} data-value={row.value}
                    onMouseEnter={() => { if (!row.disabled) setActive(row.index); }}
                    onMouseDown={(e) => { e.preventDefault(); pressed.current = true; choose(row); }}
                    onClick={() => { if (pressed.current) { pressed.current = false; return; } choose(row); }}>
                    {row.label}{row.meta ? <span class="muted">{row.meta}</span> : null}
                    {m?.vision ? <span class="model-mark">{t.understandsImages}</span> : null}
                    {m && (canThink(m) || hasEffort(m)) ? <span class="model-mark">{t.canThinkFirst}</span> : null}
                    {m?.tools && m?.goodWithTools ? <span class="model-mark">{t.canRunAgent}</span> : null}
                    {row.value === key ? " ✓" : ""}
                  </li>
                );
              })}
            </ul>
          </li>
        ))}
      </ul>
      {thinks ? (
        <section class="model-effort" data-testid="model-effort" aria-labelledby="model-effort-title">
          <h3 id="model-effort-title">{t.thinkingEffort}</h3>
          <p class="muted">{effort === "off" ? t.effortHidden : t.effortShown}</p>
          <div role="tablist" class="segmented" aria-labelledby="model-effort-title">
            {LEVELS.map((level) => (
              <button type="button" role="tab" class="segment" aria-selected={effort === level ? "true" : "false"} data-testid={`model-effort-${level}`}
                onClick={() => setEffort(level)}>{t.levels[level]}</button>
            ))}
          </div>
        </section>
      ) : null}
    </div>
  );

  return (
    <div class="model-pill-wrap">
      <button type="button" ref={pill} class="model-pill" role="combobox" aria-label={t.model} aria-expanded={open ? "true" : "false"}
        aria-controls="model-sheet" aria-haspopup="listbox" data-testid="composer-model" data-state={state}
        aria-activedescendant={open && !phone ? `model-row-${active}` : undefined}
        title={pillTitle({ activity, deferredName: deferred ? nameOf(deferred.modelId) : null, label: serverName ?? chosen.label }, t)}
        onClick={() => (open ? close() : openSheet())} onKeyDown={keys}>
        {state !== "none" ? <span class={`chip-dot chip-dot-${state === "loaded" ? "ready" : "warn"}`} aria-hidden="true" /> : null}
        <span class="model-pill-state" data-testid="composer-model-state">{state === "loaded" ? t.loaded : state === "notLoaded" ? t.notLoaded : ""}</span>
        <span data-testid="composer-model-name"> {name}</span>
        {effort !== "off" ? <span data-testid="composer-model-effort"> · {t.levels[effort]}</span> : null}
        {badge ? <span class="badge" data-testid="composer-model-activity" aria-label={activity.text}>{badge}</span> : null}
        {blind ? <span class="badge" data-testid="composer-model-blind">{t.cantSeePictures}</span> : null}
      </button>
      {notices.map((n) => (
        <p class="muted model-pill-notice" role="status" data-testid={`composer-server-${n.kind}`} key={n.kind}>{n.text}</p>
      ))}
      {open && phone ? (
        <div class="modal-scrim" data-testid="model-sheet-scrim" onPointerDown={(e) => { if (e.target === e.currentTarget) close(); }}>{body}</div>
      ) : open ? body : null}
    </div>
  );
}
