// The chat bar's options menu: the chat's assistant, compare mode, deep
// research and the chat settings button.
import { useEffect, useRef, useState } from "preact/hooks";
import { compareText as t } from "../strings/tables/compare.js";
import { chatSettingsText as st } from "../strings/tables/chat-settings.js";
import { settingsStore } from "../state/settings.js";
import { modelsStore } from "../models/stores.js";
import { compareStore } from "./chat-app.js";
import { compareAvailable } from "./compare.js";
import { compareChoices, refreshCompareServers } from "./compare-options.js";
import { ComparePicker } from "./compare-picker.jsx";

// An assistant's entry: its emoji, a space and its name, or the name alone.
export function assistantLabel(assistant) {
  const name = String(assistant?.name ?? "");
  const emoji = String(assistant?.emoji ?? "").trim();
  return emoji ? `${emoji} ${name}` : name;
}

export function ChatOptions({ store, changed, onSettings, settingsEnabled, button }) {
  const [open, setOpen] = useState(false);
  const [picking, setPicking] = useState(false);
  const menu = useRef(null);
  const compare = compareStore();
  const settings = settingsStore().settings.value ?? {};
  const usableRam = modelsStore().hardware.value.value?.usableRam ?? null;
  const choices = compareChoices(store, compare, { localOnly: !!settings.localOnly, usableRam });
  const available = compareAvailable(choices.models, choices.servers);
  const busy = store.busy.value || !!store.comparison.value;
  const on = compare.on.value;
  const researchArmed = store.research.state.value.phase === "armed";
  const assistants = store.assistants.value.filter((a) => a && typeof a.id === "string");
  // A chat without an assistant of its own is answered by the built-in one,
  // so that is what it shows; "none" is offered only when no built-in is listed.
  const builtIn = assistants.find((a) => a.builtIn) ?? null;
  const shownAssistant = store.selectedAssistantId.value || builtIn?.id || "";

  useEffect(() => {
    if (!open) return undefined;
    const outside = (e) => {
      if (!menu.current?.contains(e.target) && !button.current?.contains(e.target)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);

  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const toggleCompare = () => {
    if (!available || busy) return;
    if (on) {
      compare.on.value = false;
      close();
      return;
    }
    setOpen(false);
    if (modelsStore().hardware.peek().state !== "ready") modelsStore().loadHardware?.();
    // Compare and agent mode never run together.
    store.agent.setArmed(false);
    setPicking(true);
  };
  return (
    <div class="chat-options">
      <button type="button" ref={button} class="btn btn-quiet btn-small" data-testid="chat-options" aria-haspopup="true"
        aria-expanded={open ? "true" : "false"} aria-label={changed ? `${t.options}, ${st.toggleChanged}` : t.options}
        onClick={() => { if (!open) refreshCompareServers(); setOpen(!open); }}>
        {t.options}{changed ? <span class="dot" aria-hidden="true"> •</span> : null}
      </button>
      {open ? (
        <div ref={menu} class="chat-options-menu" data-testid="chat-options-menu" role="group" aria-label={t.options}
          onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(); } }}>
          <label class="chat-options-item chat-options-assistant">
            {t.assistant}
            <select data-testid="chat-options-assistant" value={shownAssistant} autofocus
              onChange={(e) => store.chooseAssistant(e.currentTarget.value)}>
              {builtIn ? null : <option value="">{t.noAssistant}</option>}
              {assistants.map((a) => <option value={a.id}>{assistantLabel(a)}</option>)}
            </select>
          </label>
          <label class="chat-options-item">
            <input type="checkbox" data-testid="chat-options-compare" checked={on} disabled={!available || busy}
              onChange={toggleCompare} />
            {t.compare}
          </label>
          {!available ? (
            <p class="muted small" data-testid="chat-options-compare-reason">{t.unavailable} <a href="#/models" onClick={() => setOpen(false)}>{t.openModels}</a></p>
          ) : busy ? <p class="muted small">{t.busy}</p> : null}
          {store.research.canArm() ? (
            <label class="chat-options-item">
              <input type="checkbox" data-testid="chat-options-research" checked={researchArmed} disabled={busy}
                onChange={() => store.research.toggle()} />
              {t.deepResearch}
            </label>
          ) : null}
          {settingsEnabled ? (
            <button type="button" class="btn btn-quiet btn-small" data-testid="chat-settings-toggle"
              onClick={() => { setOpen(false); onSettings(); }}>{st.toggle}</button>
          ) : null}
        </div>
      ) : null}
      {picking ? (
        <ComparePicker compare={compare} rows={choices.rows} main={choices.main} mainName={choices.mainName} models={choices.models}
          onClose={() => { setPicking(false); button.current?.focus(); }} />
      ) : null}
    </div>
  );
}
