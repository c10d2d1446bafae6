// The "Choose your assistant" card of the personalize settings: a preview
// in a chosen pose, the name, the five characters or a photo, the style and
// the walk on the chat box. Each choice shows at once in the character's
// store and is written to the settings while the settings are usable.
import { useRef, useState } from "preact/hooks";
import { characterText as t } from "../strings/tables/character.js";
import { fill } from "../strings/language.js";
import { settingsStore } from "../state/settings.js";
import { SettingRow } from "../components/settings-blocks.jsx";
import { SegmentedControl, Switch, focusStillIn } from "../components/controls.jsx";
import { useSaveOnBlur } from "../chat/key-settle.js";
import { Character } from "./character.jsx";
import { characterStore } from "./character-store.js";
import { CHARACTERS, CHARACTER_IDS, nameToStore } from "./character-rules.js";

const PREVIEW_POSES = ["idle", "listening", "thinking", "typing", "speaking", "paused"];

function save(patch) {
  const settings = settingsStore();
  if (settings.settings.peek()) settings.update(patch);
}

export function AssistantCard() {
  const bot = characterStore();
  const character = bot.character.value;
  const style = bot.style.value;
  const photo = bot.customPhotoUrl.value;
  const name = bot.name();
  const [pose, setPose] = useState("idle");
  const [typed, setTyped] = useState(null);
  // What the field holds now: a blur can come before the render of the last
  // key, and committing the rendered value then dropped that key.
  const typing = useRef(null);
  const [photoError, setPhotoError] = useState("");
  const picker = useRef(null);
  const grid = useRef(null);

  const choose = (id) => {
    bot.setCharacter(id);
    save({ assistantCharacter: id });
  };
  const commitName = () => {
    if (typing.current === null) return;
    const stored = nameToStore(typing.current, character);
    typing.current = null;
    setTyped(null);
    bot.setCustomName(stored);
    save({ assistantCustomName: stored });
  };
  const nameOnBlur = useSaveOnBlur(() => commitName());
  const picked = (e) => {
    const file = e.currentTarget.files?.[0];
    e.currentTarget.value = "";
    if (!file) return;
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result !== "string" || !reader.result.startsWith("data:image/")) {
        setPhotoError(t.photoFailed);
        return;
      }
      setPhotoError("");
      bot.setCustomPhoto(reader.result);
      choose("custom");
    };
    reader.onerror = () => setPhotoError(t.photoFailed);
    reader.readAsDataURL(file);
  };
  const choices = [...CHARACTER_IDS, "custom"];
  // The grid is one radio group: arrows move the choice, wrapping.
  const onGridKey = (e) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (!step) return;
    e.preventDefault();
    const rtl = document.documentElement.getAttribute("dir") === "rtl" && (e.key === "ArrowRight" || e.key === "ArrowLeft");
    const at = Math.max(0, choices.indexOf(character));
    const next = choices[(at + (rtl ? -step : step) + choices.length) % choices.length];
    if (next === "custom") picker.current?.click();
    else choose(next);
    requestAnimationFrame(() => {
      if (focusStillIn(grid.current)) grid.current.querySelector(`[data-choice=${next}]`)?.focus();
    });
  };

  return (
    <div class="assistant-card" data-testid="assistant-card">
      <h3>{t.cardTitle}</h3>
      <p class="muted">{t.cardLead}</p>
      <div class="assistant-preview" data-testid="assistant-preview">
        {style === "off" ? <p class="muted" data-testid="assistant-hidden">{t.hidden}</p>
          : <Character character={character} styleMode={character === "custom" ? "head" : style} pose={pose} size={character === "custom" ? 48 : 76}
              customPhotoUrl={photo} displayName={name} testId="assistant-preview-bot" />}
      </div>
      <SettingRow id="assistant-name" label={t.nameLabel}>
        <input id="assistant-name" class="text-field" maxLength={32} placeholder={t.namePlaceholder} data-testid="assistant-name"
          value={typed ?? bot.customName.value ?? ""} onInput={(e) => { typing.current = e.currentTarget.value; setTyped(typing.current); }} onBlur={nameOnBlur}
          onKeyDown={(e) => { if (e.key === "Enter") { e.preventDefault(); commitName(); } }} />
      </SettingRow>
      <div class="character-grid" role="radiogroup" aria-label={t.cardTitle} ref={grid} onKeyDown={onGridKey} data-testid="character-grid">
        {CHARACTER_IDS.map((id) => (
          <button type="button" role="radio" class="character-choice" aria-checked={character === id ? "true" : "false"} data-choice={id}
            tabIndex={character === id ? 0 : -1} data-testid={`character-${id}`} onClick={() => choose(id)}>
            <Character character={id} styleMode="head" size={40} decorative testId={`character-${id}-face`} />
            <strong>{CHARACTERS[id].name}</strong>
            <small>{t.taglines[id]}</small>
          </button>
        ))}
        <button type="button" role="radio" class="character-choice" aria-checked={character === "custom" ? "true" : "false"} data-choice="custom"
          tabIndex={character === "custom" ? 0 : -1} data-testid="character-custom" onClick={() => picker.current?.click()}>
          <Character character="custom" styleMode="head" size={40} customPhotoUrl={photo} displayName={name} decorative testId="character-custom-face" />
          <strong>{t.customPhoto}</strong>
          <small>{photo ? t.uploaded : t.photoOrGif}</small>
        </button>
        <input ref={picker} type="file" accept="image/*" hidden data-testid="character-photo-input" onChange={picked} />
      </div>
      {photoError ? <p class="field-error" role="alert">{photoError}</p> : null}
      <SettingRow id="bot-style" label={t.styleLabel} hint={t.styleHint}>
        <SegmentedControl id="bot-style" label={t.styleLabel} value={style} testidPrefix="bot-style-"
          options={[{ value: "full", label: t.styleFull }, { value: "head", label: t.styleHead }, { value: "off", label: t.styleOff }]}
          onChange={(v) => { bot.setStyle(v); save({ botStyle: v }); }} />
      </SettingRow>
      {style === "full" ? (
        <SettingRow id="walk-on-chat-box" label={t.walkLabel} hint={fill(t.walkHint, { name })}>
          <Switch id="walk-on-chat-box" label={t.walkLabel} checked={bot.walkOnChatBox.value} testId="walk-on-chat-box"
            onChange={(on) => { bot.setWalkOnChatBox(on); save({ walkOnChatBox: on }); }} />
        </SettingRow>
      ) : null}
      <SettingRow id="preview-pose" label={t.previewPose}>
        <SegmentedControl id="preview-pose" label={t.previewPose} value={pose} testidPrefix="preview-pose-"
          options={PREVIEW_POSES.map((p) => ({ value: p, label: t.previewPoses[p] }))} onChange={setPose} />
      </SettingRow>
    </div>
  );
}
