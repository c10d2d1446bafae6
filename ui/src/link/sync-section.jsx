// "Continue on any device": the pairing question, the prompts of older
// pairings and of peers that asked, one row per answered peer with its
// lines, and the enable-sync dialog. Shown only when the build has sync.
import { useEffect, useState } from "preact/hooks";
import { linkText as t } from "../strings/tables/link.js";
import { fill, currentLanguage } from "../strings/language.js";
import { Button, Switch, SegmentedControl } from "../components/controls.jsx";
import { SettingRow } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { Modal } from "../components/modal.jsx";
import { linkStore, syncStore } from "./link-app.js";
import { peerStatusLine, peerDetailLines, answered, quietLine } from "./link-rules.js";

const env = () => ({ lang: currentLanguage(), now: Date.now() });

function PeerRow({ peer }) {
  const sync = syncStore();
  const [confirming, setConfirming] = useState(false);
  const busy = sync.busy.value;
  const lines = peerDetailLines(peer, t, { ...env(), mark: sync.marks.value[peer.key] ?? null });
  const paused = peer.state === "paused";
  const remove = async () => {
    setConfirming(false);
    if (await sync.removePeer(peer)) await linkStore().read();
  };
  return (
    <li class="link-device" data-testid="sync-peer" data-key={peer.key}>
      <div class="link-device-head">
        <strong>{peer.name}</strong>
        <span data-testid="sync-peer-status">{peerStatusLine(peer, t, env())}</span>
        <Switch testId="sync-peer-allow" checked={!!peer.allow} disabled={busy} label={t.sync.allow}
          onChange={(on) => sync.setAllow(peer.key, on)} />
      </div>
      <div class="link-device-actions">
        <Button small data-testid="sync-now" disabled={busy} onClick={() => sync.syncNow(peer.key)}>{t.sync.now}</Button>
        <Button small data-testid="sync-pause" disabled={busy || !peer.allow} onClick={() => sync.setPaused(peer.key, !paused)}>
          {paused ? t.sync.resume : t.sync.pause}
        </Button>
        {confirming ? (
          <span class="link-confirm" role="group" data-testid="sync-remove-confirm">
            <p>{fill(t.sync.removeQuestion, { device: peer.name })}</p>
            <Button small kind="danger" data-testid="sync-remove-yes" disabled={busy} onClick={remove}>{t.sync.remove}</Button>
            <Button small data-testid="sync-remove-cancel" onClick={() => setConfirming(false)}>{t.sync.cancel}</Button>
          </span>
        ) : <Button small data-testid="sync-remove" disabled={busy} onClick={() => setConfirming(true)}>{t.sync.remove}</Button>}
      </div>
      {lines.map((line, i) => (
        <p key={i} class={line.alert ? "setting-error" : "setting-hint"} role={line.alert ? "alert" : undefined} data-testid="sync-peer-line">{line.text}</p>
      ))}
    </li>
  );
}

const FREQUENCIES = ["auto", "15m", "manual"];

// What travels, what travels over mobile data, and how often the app syncs
// by itself. The frequency is a setting like any other; a value the app
// refuses leaves the stored one, and the row says so.
function SyncSettings({ status }) {
  const sync = syncStore();
  const settings = settingsStore();
  const [refused, setRefused] = useState(false);
  const record = settings.settings.value;
  const frequency = FREQUENCIES.includes(record?.syncFrequency) ? record.syncFrequency : "auto";
  const frequencyLabel = { auto: t.sync.freqAuto, "15m": t.sync.freq15, manual: t.sync.freqManual };
  const frequencyHint = { auto: t.sync.freqAutoHint, "15m": t.sync.freq15Hint, manual: t.sync.freqManualHint };
  const setFrequency = async (value) => {
    setRefused(false);
    if (!(await settings.update({ syncFrequency: value }))) setRefused(true);
  };
  return (
    <div class="link-sync-settings" data-testid="sync-settings">
      <SettingRow id="sync-what" label={t.sync.whatTitle} stacked>
        <SegmentedControl id="sync-what" label={t.sync.whatTitle} value={status.what === "all" ? "all" : "chats_memory"}
          testidPrefix="sync-what-" options={[{ value: "chats_memory", label: t.sync.whatChatsMemory }, { value: "all", label: t.sync.whatAll }]}
          onChange={(v) => sync.setWhat(v)} />
      </SettingRow>
      <SettingRow id="sync-mobile-data" label={t.sync.mobileTitle} stacked>
        <SegmentedControl id="sync-mobile-data" label={t.sync.mobileTitle}
          value={["all", "wifi_only"].includes(status.mobileData) ? status.mobileData : "chats_memory"} testidPrefix="sync-mobile-"
          options={[{ value: "chats_memory", label: t.sync.mobileChatsMemory }, { value: "all", label: t.sync.mobileAll },
            { value: "wifi_only", label: t.sync.mobileWifiOnly }]}
          onChange={(v) => sync.setMobileData(v)} />
      </SettingRow>
      <SettingRow id="sync-frequency" label={t.sync.frequencyTitle} hint={frequencyHint[frequency]} stacked
        error={refused ? fill(t.sync.freqRefused, { choice: frequencyLabel[frequency] }) : null}>
        <SegmentedControl id="sync-frequency" label={t.sync.frequencyTitle} value={frequency} disabled={!record}
          testidPrefix="sync-frequency-" options={FREQUENCIES.map((value) => ({ value, label: frequencyLabel[value] }))}
          onChange={setFrequency} />
      </SettingRow>
    </div>
  );
}

function Prompt({ text, testId, onYes, onNo, yes = t.sync.turnOn, no = t.sync.notNow, hint }) {
  const busy = syncStore().busy.value;
  return (
    <div class="link-prompt" data-testid={testId}>
      <p>{text}</p>
      {hint ? <p class="setting-hint">{hint}</p> : null}
      <Button small kind="primary" data-testid={`${testId}-yes`} disabled={busy} onClick={onYes}>{yes}</Button>
      <Button small data-testid={`${testId}-no`} disabled={busy} onClick={onNo}>{no}</Button>
    </div>
  );
}

export function SyncSection() {
  const sync = syncStore();
  if (sync.available.value !== true) return null;
  const status = sync.status.value;
  const peers = status?.peers ?? [];
  const old = (status?.oldPairings ?? []).filter((p) => !sync.asked.value.includes(p.peerKey));
  const keyPrompts = status?.keyPrompts ?? [];
  const shown = !!status?.enabled && (peers.length > 0 || (status.oldPairings?.length ?? 0) > 0 || keyPrompts.length > 0);
  const error = sync.error.value ? <p class="setting-error" role="alert" data-testid="sync-error">{sync.error.value}</p> : null;
  const removed = sync.removed.value ? <p class="setting-hint" role="status" data-testid="sync-removed">{sync.removed.value}</p> : null;
  if (!shown) return error || removed ? <div class="link-block">{error}{removed}</div> : null;
  const nameOf = (key) => peers.find((p) => p.key === key)?.name ?? linkStore().devices.value.find((d) => d.key === key)?.name ?? key;
  return (
    <div class="link-block" data-testid="sync-section">
      <h2>{t.sync.title}</h2>
      <p class="setting-hint">{t.sync.reach}</p>
      <p class="setting-hint">{t.sync.works}</p>
      {error}
      {removed}
      {peers.filter((p) => !answered(p)).map((p) => (
        <Prompt key={`q-${p.key}`} testId="sync-question" text={fill(t.sync.question, { device: p.name })} hint={t.sync.questionHint}
          yes={t.sync.yesKeep} no={t.sync.onlyModel}
          onYes={() => sync.answerPrompt(p.key, true)} onNo={() => sync.answerPrompt(p.key, false)} />
      ))}
      {old.map((p) => (
        <Prompt key={`o-${p.peerKey}`} testId="sync-old-pairing" text={fill(t.sync.oldPairing, { device: p.name })}
          onYes={() => sync.enable({ key: p.peerKey, name: p.name, kind: p.kind ?? null, role: p.role ?? null })}
          onNo={() => sync.dismiss(p.peerKey)} />
      ))}
      {keyPrompts.map((key) => (
        <Prompt key={`k-${key}`} testId="sync-key-prompt" text={fill(t.sync.keyPrompt, { device: nameOf(key) })}
          onYes={() => sync.answerPrompt(key, true)} onNo={() => sync.answerPrompt(key, false)} />
      ))}
      <ul class="link-device-list">
        {peers.filter(answered).map((p) => <PeerRow key={p.key} peer={p} />)}
      </ul>
      <SyncSettings status={status} />
    </div>
  );
}

// The quiet line the rail shows; nothing while sync has nothing to say. It
// reads the status when it mounts and whenever the app says it changed.
export function SyncQuietLine({ place }) {
  const sync = syncStore();
  useEffect(() => {
    if (sync.status.peek() === null && sync.available.peek() !== false) sync.read();
    const onChanged = () => sync.read();
    window.addEventListener("sync-status-changed", onChanged);
    return () => window.removeEventListener("sync-status-changed", onChanged);
  }, []);
  const text = sync.available.value === true ? quietLine(sync.status.value, t, env()) : null;
  if (!text) return null;
  return <p class="sync-quiet" role="status" data-testid={`sync-quiet-${place}`}>{text}</p>;
}

export function EnableSyncDialog({ device, onClose }) {
  const sync = syncStore();
  const yes = async () => {
    const ok = await sync.enable({ key: device.key, name: device.name, kind: device.kind ?? null, role: device.role ?? null });
    if (ok) onClose();
  };
  return (
    <Modal labelledBy="enable-sync-title" onClose={onClose} testId="confirm-enable-sync-modal">
      <h2 id="enable-sync-title">{fill(t.enableTitle, { device: device.name })}</h2>
      <p>{t.enableOwn}</p>
      <p>{t.enableFamily}</p>
      {sync.error.value ? <p class="setting-error" role="alert">{sync.error.value}</p> : null}
      <div class="modal-actions">
        <Button data-testid="enable-sync-keep" autofocus onClick={onClose}>{t.keepModelOnly}</Button>
        <Button kind="primary" data-testid="enable-sync-yes" disabled={sync.busy.value} onClick={yes}>{t.yesMine}</Button>
      </div>
    </Modal>
  );
}
