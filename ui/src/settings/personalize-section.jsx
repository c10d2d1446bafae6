// The personalize and permissions sections. Character choices change the
// character at once and are written to the settings while they are usable;
// the camera, microphone and notice kinds are preferences of this view only.
import { useState } from "preact/hooks";
import { personalizeText } from "../strings/tables/personalize.js";
import { settingsText } from "../strings/tables/settings.js";
import { fill } from "../strings/language.js";
import { deviceNoun } from "../strings/device.js";
import { SegmentedControl, Switch, TextField } from "../components/controls.jsx";
import { SettingRow, SettingsGroup, SubHeading } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { invoke, launchFlags } from "../ipc/client.js";
import { noticesBlocked } from "../ledger/due-notices.js";
import { AssistantCard } from "../character/assistant-card.jsx";
import {
  notifDownloads, notifReminders, notifSchedules, permCamera, permMicrophone,
  setNotifDownloads, setNotifReminders, setNotifSchedules, setPermCamera, setPermMicrophone,
} from "../state/prefs.js";
import { memoryMode, memoryModePatch, noticesBlockedBySystem } from "./personalize-rules.js";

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
      <AssistantCard />
    </SettingsGroup>
  );
}

export function PermissionsSection({ plugin = invoke }) {
  const t = personalizeText;
  const { settings, usable, update, failed } = useWrites();
  const ask = async () => {
    noticesBlocked.value = await noticesBlockedBySystem(plugin);
  };
  const kinds = [[notifReminders, setNotifReminders], ...(launchFlags.isOn("schedules") ? [[notifSchedules, setNotifSchedules]] : []),
    [notifDownloads, setNotifDownloads]];
  // Notifications read as on only while some kind of them is: with every
  // kind off nothing would ever be shown. Turning them on with none chosen
  // turns every kind on.
  const someKind = kinds.some(([value]) => value.value);
  const on = settings?.dueNotifications !== false && someKind;
  const turn = async (v) => {
    if (v && !someKind) for (const [, set] of kinds) set(true);
    if ((await update({ dueNotifications: v })) && v) await ask();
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
          onChange={turn} />
      </SettingRow>
      <SettingRow id="perm-camera" label={t.camera} hint={t.cameraHint}>
        <Switch id="perm-camera" checked={permCamera.value} label={t.camera} onChange={setPermCamera} />
      </SettingRow>
      <SettingRow id="perm-microphone" label={t.microphone} hint={t.microphoneHint}>
        <Switch id="perm-microphone" checked={permMicrophone.value} label={t.microphone} onChange={setPermMicrophone} />
      </SettingRow>
      {settings?.dueNotifications !== false ? (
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
