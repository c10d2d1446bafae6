// The reply preset chip beside the model pill and its picker: none, each
// preset, and the form that adds, edits or deletes one.
import { useEffect, useRef, useState } from "preact/hooks";
import { presetText as t } from "../strings/tables/presets.js";
import { fill } from "../strings/language.js";
import { call } from "../ipc/client.js";
import { errorText } from "../ipc/errors.js";
import { keepTypingFocus, useAfterKeys } from "./key-settle.js";
import { chosenPreset, newPresetId, presetPickerRequest, tidyPreset, withPreset } from "./presets.js";

function PresetForm({ preset, list, onSaved, onDeleted, onClose }) {
  const [name, setName] = useState(preset?.name ?? "");
  const [instruction, setInstruction] = useState(preset?.instruction ?? "");
  const [error, setError] = useState("");
  const first = useRef(null);
  useEffect(() => first.current?.focus(), []);
  const save = async () => {
    const clean = tidyPreset(name, instruction);
    if (!clean) return setError(t.refused);
    const next = { id: preset?.id ?? newPresetId(list.map((p) => p.id)), ...clean };
    try {
      const stored = await call("chat_set_chat_pack", { presets: withPreset(list, next) });
      onSaved(stored, stored.find((p) => p.id === next.id) ?? next);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const remove = async () => {
    try {
      onDeleted(await call("chat_set_chat_pack", { presets: list.filter((p) => p.id !== preset.id) }), preset.id);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const saveByPress = useAfterKeys(save);
  return (
    <div class="preset-form" data-testid="preset-form" onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); onClose(); } }}>
      <label>{t.name}<input ref={first} type="text" data-testid="preset-name" value={name} onInput={(e) => setName(e.currentTarget.value)} /></label>
      <label>{t.instruction}<textarea rows={3} data-testid="preset-instruction" value={instruction} onInput={(e) => setInstruction(e.currentTarget.value)} /></label>
      <p class="muted small">{t.hint}</p>
      {error ? <p class="field-error" role="alert" data-testid="preset-refused">{error}</p> : null}
      <div class="card-actions">
        {preset ? <button type="button" class="btn btn-quiet btn-small" data-testid="preset-delete" onClick={remove}>{t.delete}</button> : null}
        <button type="button" class="btn btn-primary btn-small" data-testid="preset-save" onClick={saveByPress} onMouseDown={keepTypingFocus}>{t.save}</button>
      </div>
    </div>
  );
}

export function PresetChip() {
  const [open, setOpen] = useState(false);
  const [list, setList] = useState([]);
  const [editing, setEditing] = useState(null); // null, "new" or a preset
  const box = useRef(null);
  const chip = useRef(null);
  const chosen = chosenPreset.value;
  const asked = presetPickerRequest.value;
  const seen = useRef(asked);
  useEffect(() => {
    if (asked === seen.current) return;
    seen.current = asked;
    setOpen(true);
  }, [asked]);
  const close = () => {
    setOpen(false);
    setEditing(null);
    chip.current?.focus();
  };
  useEffect(() => {
    if (!open) return undefined;
    call("chat_pack_get").then((presets) => {
      setList(presets);
      const c = chosenPreset.peek();
      if (c && !presets.some((p) => p.id === c.id)) chosenPreset.value = null;
    }, () => setList([]));
    box.current?.querySelector("button")?.focus();
    const outside = (e) => { if (box.current && !box.current.contains(e.target) && !chip.current?.contains(e.target)) close(); };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);
  const choose = (p) => {
    chosenPreset.value = p;
    close();
  };
  return (
    <span class="preset-chip-wrap">
      <button type="button" ref={chip} class="btn btn-quiet btn-small preset-chip" data-testid="preset-chip" aria-expanded={open ? "true" : "false"}
        onClick={() => (open ? close() : setOpen(true))}>{chosen ? fill(t.chip, { name: chosen.name }) : t.none}</button>
      {open ? (
        <div class="preset-picker" role="dialog" aria-label={t.title} data-testid="preset-picker" ref={box}
          onKeyDown={(e) => { if (e.key === "Escape" && !editing) { e.preventDefault(); e.stopPropagation(); close(); } }}>
          {editing ? (
            <PresetForm preset={editing === "new" ? null : editing} list={list} onClose={() => setEditing(null)}
              onSaved={(stored, p) => { setList(stored); choose(p); }}
              onDeleted={(stored, id) => { setList(stored); if (chosenPreset.peek()?.id === id) chosenPreset.value = null; setEditing(null); }} />
          ) : (
            <>
              <button type="button" class="menu-item" aria-pressed={chosen ? "false" : "true"} data-testid="preset-none" onClick={() => choose(null)}>{t.none}</button>
              {list.map((p) => (
                <span class="preset-row">
                  <button type="button" class="menu-item" aria-pressed={chosen?.id === p.id ? "true" : "false"} aria-label={fill(t.choose, { name: p.name })}
                    data-testid="preset-option" onClick={() => choose(p)}>{p.name}</button>
                  <button type="button" class="icon-btn" aria-label={fill(t.edit, { name: p.name })} title={fill(t.edit, { name: p.name })}
                    onClick={() => setEditing(p)}>✎</button>
                </span>
              ))}
              <button type="button" class="menu-item" data-testid="preset-new" onClick={() => setEditing("new")}>{t.newPreset}</button>
            </>
          )}
        </div>
      ) : null}
    </span>
  );
}
