// The composer's plus button and what it opens: the menu of what can go
// with the message, and on the desktop the tray that attaches a file by the
// file dialog or by its path, pastes the clipboard and grants the tools a
// folder.
import { useEffect, useRef, useState } from "preact/hooks";
import { chatSettingsText as st } from "../strings/tables/chat-settings.js";
import { compareText as ct } from "../strings/tables/compare.js";
import { agentText } from "../strings/tables/agent.js";
import { picturesText as pt } from "../strings/tables/pictures.js";
import { voiceText as vt } from "../strings/tables/voice.js";
import { call, invoke, launchFlags } from "../ipc/client.js";
import { overlay } from "../components/focus.js";
import { keepTypingFocus, useAfterKeys } from "./key-settle.js";
import { dimmedProps } from "../components/dimmed.js";
import { settingsStore } from "../state/settings.js";
import { modelsStore } from "../models/stores.js";
import { compareStore } from "./chat-app.js";
import { compareAvailable } from "./compare.js";
import { compareChoices, refreshCompareServers } from "./compare-options.js";
import { ComparePicker } from "./compare-picker.jsx";
import { pickedPath } from "./composer-items.js";
import { CameraSheet, cameraOffered } from "./camera-sheet.jsx";
import { picturesStore } from "../images/pictures-app.js";

const t = () => st.composer;

// Arrow keys move between a menu's buttons with wrap-around.
export function menuArrows(e, box) {
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return false;
  const items = [...(box?.querySelectorAll("button:not([disabled]):not([aria-disabled=true])") ?? [])];
  if (!items.length) return false;
  e.preventDefault();
  const at = items.indexOf(document.activeElement);
  const step = e.key === "ArrowDown" ? 1 : -1;
  items[(at + step + items.length) % items.length].focus();
  return true;
}

export function AttachTray({ store, onClose, onPaste, plus }) {
  const [path, setPath] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState("");
  const choose = useRef(null);
  const pictures = picturesStore();
  useEffect(() => {
    choose.current?.focus();
    pictures.checkProgram({ again: true });
  }, []);
  const leave = () => {
    onClose();
    plus.current?.focus();
  };
  // Escape leaves the tray from inside it, and from wherever else the focus
  // went (the page itself after a click) unless something else took the key.
  const escape = (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    leave();
  };
  useEffect(() => {
    const onKey = (e) => {
      if (e.key !== "Escape" || e.defaultPrevented || overlay.peek() !== "none" || document.querySelector("[aria-modal=true]")) return;
      escape(e);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  // A refusal holds for the path and the chat it was about.
  const openId = store.openThreadId.value;
  useEffect(() => setProblem(""), [openId]);
  const attach = async (value) => {
    const file = String(value ?? "").trim();
    if (!file) return false;
    const done = await store.attachFile(file);
    if (!done.ok) {
      if (done.error) setProblem(done.error);
      return false;
    }
    setProblem("");
    return true;
  };
  const pick = async () => {
    setBusy(true);
    let answer = null;
    try {
      answer = await invoke("plugin:dialog|open", { options: { multiple: false, directory: false } });
    } catch {
      setBusy(false);
      setProblem(t().pickerFailed);
      choose.current?.focus();
      return;
    }
    setBusy(false);
    const picked = pickedPath(answer);
    if (picked) await attach(picked);
    choose.current?.focus();
  };
  const byPath = async () => {
    if (await attach(path)) {
      setPath("");
      leave();
    }
  };
  const byPathPress = useAfterKeys(byPath, { dimmed: !path.trim() });
  const paste = async () => {
    let text = null;
    try {
      text = await call("pickers_clipboard_read");
    } catch {
      text = null;
    }
    if (typeof text !== "string" || text === "") return setProblem(t().clipboardEmpty);
    setProblem("");
    onPaste(text);
  };
  const folder = async () => {
    try {
      const chosen = pickedPath(await invoke("plugin:dialog|open", { options: { directory: true, multiple: false } }));
      if (!chosen) return;
      store.toolsFolder.value = await call("pickers_folder_set", { path: chosen });
      setProblem("");
    } catch {
      setProblem(t().folderFailed);
    }
  };
  return (
    <div class="attach-tray" data-testid="attach-tray" onKeyDown={escape}>
      <div class="attach-row">
        <button type="button" ref={choose} class="btn btn-secondary btn-small" data-testid="attach-choose" aria-busy={busy ? "true" : "false"}
          disabled={busy} onClick={pick}>{t().chooseFile}</button>
        <label class="attach-path">
          <span class="sr-only">{t().filePath}</span>
          <input type="text" data-testid="attach-path" dir="ltr" placeholder={t().pathExample} aria-label={t().filePath} value={path}
            onInput={(e) => { setPath(e.currentTarget.value); setProblem(""); }}
            onKeyDown={(e) => { if (e.key === "Enter") { e.preventDefault(); byPath(); } }} />
        </label>
        <button type="button" class="btn btn-secondary btn-small" data-testid="attach-path-go" {...dimmedProps(!path.trim())} onClick={byPathPress} onMouseDown={keepTypingFocus}>{t().attach}</button>
        <span class="muted small">{t().dropHint}</span>
        <button type="button" class="btn btn-quiet btn-small attach-close" data-testid="attach-close" aria-label={t().closeTray}
          onClick={leave}>×</button>
      </div>
      <div class="attach-row">
        <button type="button" class="btn btn-quiet btn-small" data-testid="attach-paste" onClick={paste}>{t().paste}</button>
        <button type="button" class="btn btn-quiet btn-small" data-testid="attach-folder" onClick={folder}>{t().toolsFolder}</button>
        {store.openThreadId.value && launchFlags.isOn("image_generation") && pictures.program.value === true ? (
          <button type="button" class="btn btn-quiet btn-small" data-testid="attach-make-picture"
            onClick={() => { onClose(); pictures.open("make", store.openThreadId.peek()); }}>{pt.makePicture}</button>
        ) : null}
      </div>
      {problem ? <p class="field-error" role="alert" data-testid="attach-problem">{problem}</p> : null}
    </div>
  );
}

// The picture chosen for "Take a photo", attached as a photo; a cancelled
// choice does nothing, one that cannot be read leaves the store's notice.
export async function attachChosenPhoto(store, file) {
  if (!file) return false;
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch {
    bytes = null;
  }
  return (await store.attachPhoto(file.name, bytes)).ok;
}

// The plus menu. A photo is taken in the camera sheet where the web view
// offers the camera, else chosen through the system's picture input (the
// rear camera where the device has one).
export function PlusMenu({ store, editing, plus, trayOpen, onTray, onMore, onRecording }) {
  const [open, setOpen] = useState(false);
  const [picking, setPicking] = useState(false);
  const [camera, setCamera] = useState(false);
  const box = useRef(null);
  const photoInput = useRef(null);
  const compare = compareStore();
  const pictures = picturesStore();
  useEffect(() => {
    if (!open) return undefined;
    pictures.checkProgram({ again: true });
    box.current?.querySelector("button:not([disabled]):not([aria-disabled=true])")?.focus();
    const outside = (e) => {
      if (!box.current?.contains(e.target) && !plus.current?.contains(e.target)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);
  const settings = settingsStore().settings.value ?? {};
  const usableRam = modelsStore().hardware.value.value?.usableRam ?? null;
  const choices = compareChoices(store, compare, { localOnly: !!settings.localOnly, usableRam });
  const available = compareAvailable(choices.models, choices.servers);
  const busy = store.busy.value || !!store.comparison.value;
  const compareReason = !available ? ct.unavailable : busy ? ct.busy : "";
  // A photo is offered for a model that sees pictures, or when reading
  // photos is switched on for every model.
  const modelKey = store.selectedModelKey.value || settings.defaultModel?.model || store.defaultModelId.value?.model || "";
  const seesPictures = !!store.usableModels.value.find((m) => m.id === modelKey)?.vision;
  const photo = !editing && (seesPictures || launchFlags.isOn("camera_ocr"));
  const close = () => {
    setOpen(false);
    plus.current?.focus();
  };
  const act = (fn) => () => {
    setOpen(false);
    fn();
  };
  return (
    <span class="plus-wrap">
      <input ref={photoInput} type="file" accept="image/*" capture="environment" hidden data-testid="photo-input"
        onChange={(e) => {
          const file = e.currentTarget.files?.[0] ?? null;
          e.currentTarget.value = "";
          attachChosenPhoto(store, file);
        }} />
      {camera ? <CameraSheet store={store} onClose={() => setCamera(false)} onChoose={() => photoInput.current?.click()} /> : null}
      <button type="button" ref={plus} class="btn btn-quiet btn-small plus-btn" data-testid="composer-plus-btn" aria-label={t().add}
        title={t().add} aria-haspopup="menu" aria-expanded={open ? "true" : "false"}
        onClick={() => { if (!open) refreshCompareServers(); setOpen(!open); }}>+</button>
      {open ? (
        <div ref={box} class="plus-menu" role="menu" aria-label={t().add} data-testid="composer-plus-menu"
          onKeyDown={(e) => {
            if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(); return; }
            menuArrows(e, box.current);
          }}>
          {photo ? (
            <button type="button" role="menuitem" class="menu-item" data-testid="menu-take-photo"
              onClick={act(() => (cameraOffered() ? setCamera(true) : photoInput.current?.click()))}>{t().takePhoto}</button>
          ) : null}
          <button type="button" role="menuitem" class="menu-item" data-testid="plus-attach" aria-expanded={trayOpen ? "true" : "false"}
            onClick={act(onTray)}>{t().add}</button>
          {!editing && onRecording ? (
            <button type="button" role="menuitem" class="menu-item" data-testid="plus-recording" onClick={act(onRecording)}>{vt.transcribeRecording}</button>
          ) : null}
          {!editing && store.openThreadId.value && launchFlags.isOn("image_generation") && pictures.program.value === true ? (
            <button type="button" role="menuitem" class="menu-item" data-testid="plus-make-picture"
              onClick={act(() => pictures.open("make", store.openThreadId.peek()))}>{pt.makePicture}</button>
          ) : null}
          {!editing ? (
            <button type="button" role="menuitemcheckbox" class="menu-item" data-testid="plus-compare"
              aria-checked={compare.on.value ? "true" : "false"} disabled={!!compareReason} title={compareReason || undefined}
              onClick={act(() => {
                if (modelsStore().hardware.peek().state !== "ready") modelsStore().loadHardware?.();
                setPicking(true);
              })}>
              {ct.compare}{compare.on.value ? <span class="muted small"> · {t().on}</span> : null}
            </button>
          ) : null}
          {!editing && store.research.canArm() ? (
            <button type="button" role="menuitem" class="menu-item" data-testid="plus-deep-research"
              onClick={act(() => store.research.arm())}>{agentText.researchTitle}</button>
          ) : null}
          {!editing ? (
            <button type="button" role="menuitemcheckbox" class="menu-item" data-testid="plus-search-web"
              aria-checked={store.searchWeb.value ? "true" : "false"} onClick={act(() => store.toggleSearchWeb())}>
              {t().searchWeb}{store.searchWeb.value ? <span class="muted small"> · {t().on}</span> : null}
            </button>
          ) : null}
          {!editing ? (
            <button type="button" role="menuitem" class="menu-item" data-testid="plus-page"
              onClick={act(() => store.addPage().then((r) => { if (!r.ok && r.error) store.chatNotice.value = r.error; }))}>
              {t().addPage}
            </button>
          ) : null}
          <hr class="menu-sep" />
          <button type="button" role="menuitem" class="menu-item" data-testid="plus-more" onClick={act(onMore)}>{t().more}</button>
        </div>
      ) : null}
      {picking ? (
        <ComparePicker compare={compare} rows={choices.rows} main={choices.main} mainName={choices.mainName} models={choices.models}
          onClose={() => { setPicking(false); plus.current?.focus(); }} />
      ) : null}
    </span>
  );
}

