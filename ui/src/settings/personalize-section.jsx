// The personalize and permissions sections. Character choices change the
// character at once and are written to the settings while they are usable;
// the camera, microphone and notice kinds are preferences of this view only.
import { useState } from "preact/hooks";
import { personalizeText, settingsText } from "../strings/tables.js";
import { fill } from "../strings/language.js";
import { deviceNoun } from "../strings/device.js";
import { SegmentedControl, Switch, TextField } from "../components/controls.jsx";
import { SettingRow, SettingsGroup, SubHeading } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { invoke, launchFlags } from "../ipc/client.js";
import { noticesBlocked } from "../ledger/due-notices.js";
import {
  CHARACTERS, NAME_MAX, botStyle, character, customName, customPhoto, displayNameOf,
  setBotStyle, setCharacter, setCustomName, setWalkOnChatBox, walkOnChatBox,
} from "../state/character.js";
import {
  notifDownloads, notifReminders, notifSchedules, permCamera, permMicrophone,
  setNotifDownloads, setNotifReminders, setNotifSchedules, setPermCamera, setPermMicrophone,
} from "../state/prefs.js";
import { memoryMode, memoryModePatch, noticesBlockedBySystem, storedName } from "./personalize-rules.js";

function useWrites() {
  const store = settingsStore();
  const settings = store.settings.value;
  const usable = store.state.value === "ready" && !!settings;
  const [failed, setFailed] = useState(null);
  const update = async (patch) => {
    setFailed(null);
    const ok = await store.update(patch);
    if (!ok) setFailed(personalizeText.saveFailed + (store.error.peek() || personalizeText.somethingWrong));
    return ok;
  };
  return { settings, usable, update, failed };
}

function CharacterCard({ usable, update }) {
  const t = personalizeText;
  const [typed, setTyped] = useState(null);
  const chosen = character.value;
  const name = displayNameOf(chosen, customName.value);
  const write = (patch) => (usable ? update(patch) : Promise.resolve(false));
  const choose = (id) => {
    setCharacter(id);
    write({ assistantCharacter: id });
  };
  const commitName = () => {
    if (typed === null) return;
    const stored = storedName(typed, chosen);
    setTyped(null);
    setCustomName(stored);
    write({ assistantCustomName: stored });
  };
  const pickPhoto = (event) => {
    const file = event.currentTarget.files?.[0];
    if (!file) return;
    const reader = new FileReader();
    reader.onload = () => {
      customPhoto.value = typeof reader.result === "string" ? reader.result : null;
      choose("custom");
    };
    reader.readAsDataURL(file);
  };
  const cards = [...CHARACTERS.map((c) => ({ id: c.id, name: c.name, meta: t.taglines[c.id] })),
    { id: "custom", name: t.customPhoto, meta: customPhoto.value ? t.uploaded : t.customMeta }];
  const onKeyDown = (event) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const grid = event.currentTarget;
    const at = cards.findIndex((c) => c.id === chosen);
    const next = cards[(at + step + cards.length) % cards.length];
    // The photo card chooses only once a photo is picked; until then it takes the focus alone.
    if (next.id === "custom" && !customPhoto.value) return void grid.querySelector("[data-value=custom]")?.focus();
    choose(next.id);
    requestAnimationFrame(() => grid.querySelector(`[data-value=${next.id}]`)?.focus());
  };
  return (
    <div class="settings-card" data-testid="assistant-card">
      <h2 class="settings-card-title">{t.chooseTitle}</h2>
      <p class="muted">{t.chooseLead}</p>
      <SettingRow id="assistant-name" label={t.name}>
        <TextField id="assistant-name" maxLength={NAME_MAX} placeholder={t.namePlaceholder} value={typed ?? customName.value ?? ""}
          onInput={(e) => setTyped(e.currentTarget.value)} onBlur={commitName}
          onKeyDown={(e) => { if (e.key === "Enter") { e.preventDefault(); commitName(); } }} />
      </SettingRow>
      <div role="radiogroup" aria-label={t.characters} class="character-grid" data-testid="character-grid" onKeyDown={onKeyDown}>
        {cards.map((c) => (
          <button key={c.id} type="button" role="radio" data-value={c.id} aria-checked={c.id === chosen ? "true" : "false"}
            tabIndex={c.id === chosen ? 0 : -1} class="character-card" data-testid={`character-${c.id}`}
            onClick={() => (c.id === "custom" ? document.getElementById("character-photo")?.click() : choose(c.id))}>
            <strong>{c.name}</strong>
            <span class="muted">{c.meta}</span>
          </button>
        ))}
      </div>
      <input id="character-photo" type="file" accept="image/*" hidden onChange={pickPhoto} />
      <SettingRow id="bot-style" label={t.style} hint={t.styleHint}>
        <SegmentedControl id="bot-style" label={t.style} value={botStyle.value} testidPrefix="bot-style-"
          options={[{ value: "full", label: t.styleFull }, { value: "head", label: t.styleHead }, { value: "off", label: t.styleOff }]}
          onChange={(v) => { setBotStyle(v); write({ botStyle: v }); }} />
      </SettingRow>
      {botStyle.value === "full" ? (
        <SettingRow id="walk-on-chat-box" label={t.walk} hint={fill(t.walkHint, { name })}>
          <Switch id="walk-on-chat-box" checked={walkOnChatBox.value} label={t.walk}
            onChange={(v) => { setWalkOnChatBox(v); write({ walkOnChatBox: v }); }} />
        </SettingRow>
      ) : null}
    </div>
  );
}

export function PersonalizeSection() {
  const t = personalizeText;
  const { settings, usable, update, failed } = useWrites();
  const mode = memoryMode(settings);
  const hint = { off: t.hintOff, ask: t.hintAsk, auto: t.hintAuto }[mode];
  return (
    <SettingsGroup id="personalize" title={t.title} lead={t.lead} page>
      <SettingRow id="memory-save-mode" label={t.memoryMode} hint={hint} error={failed} stacked>
        <SegmentedControl id="memory-save-mode" label={t.memoryMode} value={mode} disabled={!usable} testidPrefix="memory-save-"
          options={[{ value: "off", label: t.modeOff }, { value: "ask", label: t.modeAsk }, { value: "auto", label: t.modeAuto }]}
          onChange={(v) => update(memoryModePatch(v))} />
      </SettingRow>
      <CharacterCard usable={usable} update={update} />
    </SettingsGroup>
  );
}

export function PermissionsSection({ plugin = invoke }) {
  const t = personalizeText;
  const { settings, usable, update, failed } = useWrites();
  const on = settings?.dueNotifications !== false;
  const ask = async () => {
    noticesBlocked.value = await noticesBlockedBySystem(plugin);
  };
  const localSwitch = (id, label, hint, value, set) => (
    <SettingRow id={id} label={label} hint={hint}>
      <Switch id={id} checked={value.value} label={label} onChange={(v) => { set(v); if (v) ask(); }} />
    </SettingRow>
  );
  return (
    <SettingsGroup id="permissions" title={settingsText.sections.permissions} lead={t.permissionsLead} page>
      <SettingRow id="due-notifications" label={t.notifications} error={failed}
        hint={on && noticesBlocked.value ? fill(t.blocked, { device: deviceNoun() }) : t.notificationsHint}>
        <Switch id="due-notifications" checked={on} disabled={!usable} label={t.notifications}
          onChange={async (v) => { if ((await update({ dueNotifications: v })) && v) await ask(); }} />
      </SettingRow>
      <SettingRow id="perm-camera" label={t.camera} hint={t.cameraHint}>
        <Switch id="perm-camera" checked={permCamera.value} label={t.camera} onChange={setPermCamera} />
      </SettingRow>
      <SettingRow id="perm-microphone" label={t.microphone} hint={t.microphoneHint}>
        <Switch id="perm-microphone" checked={permMicrophone.value} label={t.microphone} onChange={setPermMicrophone} />
      </SettingRow>
      {on ? (
        <>
          <SubHeading>{t.notificationOptions}</SubHeading>
          {localSwitch("notif-reminders", t.reminders, t.remindersHint, notifReminders, setNotifReminders)}
          {launchFlags.isOn("schedules") ? localSwitch("notif-schedules", t.schedules, t.schedulesHint, notifSchedules, setNotifSchedules) : null}
          {localSwitch("notif-downloads", t.downloads, t.downloadsHint, notifDownloads, setNotifDownloads)}
        </>
      ) : null}
    </SettingsGroup>
  );
}
