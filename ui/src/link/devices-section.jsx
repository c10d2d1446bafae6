// The Sharing section: this device, the model-sharing switch with its status
// line, the pairing card and its QR code, the connect row, both device lists
// and the sync section. With the link commands missing from this build the
// section says so instead of showing controls that do nothing.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { linkText as t } from "../strings/tables/link.js";
import { settingsText } from "../strings/tables/settings.js";
import { fill, currentLanguage } from "../strings/language.js";
import { Button, Switch, TextField } from "../components/controls.jsx";
import { SettingsGroup } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { displayName } from "../models/names.js";
import { encodeQr, qrPath } from "./qr.js";
import { linkStore, syncStore } from "./link-app.js";
import { statusLine, shortDeviceId, speedWord, pairedDate, PEER_LIMIT } from "./link-rules.js";
import { thisMachine } from "../strings/device.js";
import { SyncSection, EnableSyncDialog } from "./sync-section.jsx";
import "./link.css";
import { intlLocale } from "../strings/formats.js";

function ErrorAt({ at, places }) {
  const error = linkStore().error.value;
  if (!error || !(places ?? [at]).includes(error.place)) return null;
  return <p class="setting-error" role="alert" data-testid={`link-error-${at}`}>{error.text}</p>;
}

function QrImage({ payload }) {
  const drawn = useMemo(() => {
    const code = encodeQr(String(payload ?? ""));
    return code ? qrPath(code) : null;
  }, [payload]);
  if (!drawn) return null;
  return (
    <svg class="link-qr" data-testid="link-qr" role="img" aria-label={t.qrLabel} width="200" height="200"
      viewBox={`0 0 ${drawn.extent} ${drawn.extent}`} shape-rendering="crispEdges">
      <rect width={drawn.extent} height={drawn.extent} class="link-qr-light" />
      <path d={drawn.d} class="link-qr-dark" />
    </svg>
  );
}

// Minutes and two-digit seconds, in the interface language's digits.
const clockText = (seconds) => {
  const lang = currentLanguage();
  const two = new Intl.NumberFormat(intlLocale(lang), { minimumIntegerDigits: 2 });
  return `${new Intl.NumberFormat(intlLocale(lang)).format(Math.floor(seconds / 60))}:${two.format(seconds % 60)}`;
};

function Discoverable() {
  const link = linkStore();
  const on = link.discoverable.value;
  const hint = on ? fill(t.discoverableOn, { time: clockText(link.discoverableLeft.value) }) : t.discoverableOff;
  return (
    <div id="devices-discoverable-row" class="setting-row" data-row-id="devices-discoverable" tabIndex={-1}>
      <div class="setting-text">
        <label for="devices-discoverable">{t.discoverable}</label>
        <p id="devices-discoverable-hint" class="setting-hint" data-testid="link-discoverable-hint">{hint}</p>
      </div>
      <div class="setting-control">
        <Switch id="devices-discoverable" testId="link-discoverable" checked={on} disabled={link.busy.value} label={t.discoverable}
          describedBy="devices-discoverable-hint" onChange={(next) => link.setDiscoverable(next)} />
      </div>
    </div>
  );
}

function ThisDevice({ status, hasOthers }) {
  const link = linkStore();
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState("");
  const busy = link.busy.value;
  const settings = settingsStore();
  const models = settings.models.value ?? [];
  const save = async () => {
    if (await link.setName(name)) setRenaming(false);
  };
  const saveByPress = useAfterKeys(save, { dimmed: !name.trim() });
  const id = status?.deviceId ?? "";
  return (
    <div class="link-block" data-testid="link-this-device">
      <h2>{t.thisDevice}</h2>
      {id ? <span class="link-badge" title={id} data-testid="link-device-id">{t.deviceId}: {shortDeviceId(id)}</span> : null}
      <div class="link-name-line">
        <strong data-testid="link-device-name">{status?.name ?? ""}</strong>
        <span class="link-badge">{t.awake}</span>
        {status && !renaming ? (
          <Button small data-testid="link-rename" disabled={busy} onClick={() => { setName(status.name ?? ""); setRenaming(true); }}>{t.rename}</Button>
        ) : null}
      </div>
      {renaming ? (
        <div class="link-rename" data-testid="link-rename-form">
          <label for="link-name-field">{t.nameLabel}</label>
          <TextField id="link-name-field" value={name} placeholder={t.namePlaceholder} onInput={(e) => setName(e.currentTarget.value)}
            onKeyDown={(e) => { if (e.key === "Enter" && name.trim() && !busy) { e.preventDefault(); save(); } }} />
          <Button small kind="primary" data-testid="link-rename-save" disabled={busy} dimmed={!name.trim()} onClick={saveByPress} onMouseDown={keepTypingFocus}>{t.save}</Button>
          <Button small onClick={() => setRenaming(false)}>{t.cancel}</Button>
        </div>
      ) : null}
      <ErrorAt at="device" />
      <p class="setting-hint">{t.stayLocal}</p>
      {models.length ? (
        <p class="setting-hint" data-testid="link-own-models">
          {models.map((m) => `${displayName(m)} (${speedWord(m.bench?.genTps, t)})`).join(" · ")}
        </p>
      ) : null}
      {!hasOthers ? <p class="muted" data-testid="link-no-devices">{t.noDevices}</p> : null}
      {status?.canServe ? <Discoverable /> : null}
    </div>
  );
}

function RemoveConfirm({ device, onDone }) {
  const link = linkStore();
  const keepRef = useRef(null);
  useEffect(() => { keepRef.current?.focus(); }, []);
  const question = device.role === "server" ? t.removeComputerQuestion : t.removeClientQuestion;
  return (
    <div class="link-confirm" role="group" data-testid="link-remove-confirm">
      <p>{fill(question, { name: device.name })}</p>
      <Button small kind="danger" data-testid="link-remove-yes" disabled={link.busy.value}
        onClick={async () => { onDone(); await link.remove(device); }}>{t.yesRemove}</Button>
      <button type="button" class="btn btn-secondary btn-small" ref={keepRef} data-testid="link-remove-keep" onClick={onDone}>{t.keep}</button>
    </div>
  );
}

function DeviceRow({ device, remote, onEnableSync }) {
  const link = linkStore();
  const sync = syncStore();
  const [confirming, setConfirming] = useState(false);
  const [menu, setMenu] = useState(false);
  const busy = link.busy.value;
  const status = link.status.value;
  const peer = sync.status.value?.peers?.find((p) => p.key === device.key) ?? null;
  const synced = !!peer && peer.state !== "paused";
  const computer = device.role === "server";
  const paused = !computer && link.paused.value.includes(device.key);
  const awake = computer ? !!remote?.reachable : (status?.connectedNames ?? []).includes(device.name);
  const models = computer ? remote?.models ?? [] : [];
  const canSync = sync.available.value === true;
  return (
    <li class="link-device" data-testid="link-device" data-role={device.role} data-key={device.key}>
      <div class="link-device-head">
        <strong>{device.name}</strong>
        <span class="link-badge" data-testid="link-device-state">{paused ? t.pausedBadge : awake ? t.awake : t.asleep}</span>
        <span class="link-badge" data-testid="link-device-mode">{synced ? t.modelSync : t.modelOnly}</span>
      </div>
      <p class="setting-hint">{paused ? t.hintPaused : synced ? t.hintSynced : t.hintSeparate}</p>
      {computer && models.length ? (
        <p class="setting-hint" data-testid="link-device-models">
          {models.map((m) => `${displayName(m)}. ${awake ? speedWord(m.tps, t) : t.speed.unmeasured}`).join(" ")}
        </p>
      ) : null}
      <p class="setting-hint">{fill(t.pairedOn, { date: pairedDate(device.pairedAt, currentLanguage()) })}</p>
      <div class="link-device-actions">
        {!computer ? (
          <Button small data-testid="link-pause" aria-label={fill(paused ? t.resumeName : t.pauseName, { name: device.name })}
            disabled={busy} onClick={() => link.setPaused(device, !paused)}>{paused ? t.resumeClient : t.pauseClient}</Button>
        ) : null}
        {canSync ? (
          <span class="link-menu">
            <Button small aria-expanded={menu ? "true" : "false"} aria-haspopup="menu" disabled={busy || sync.busy.value}
              data-testid="link-device-menu" onClick={() => setMenu(!menu)}>{t.actions}</Button>
            {menu ? (
              <span role="menu" class="link-menu-list" aria-label={t.actions}>
                {synced ? (
                  <button type="button" role="menuitem" data-testid="link-model-only"
                    onClick={() => { setMenu(false); sync.answerPrompt(device.key, false); }}>{t.switchToModelOnly}</button>
                ) : (
                  <button type="button" role="menuitem" data-testid="link-turn-on-sync"
                    onClick={() => { setMenu(false); onEnableSync(device); }}>{t.turnOnSync}</button>
                )}
              </span>
            ) : null}
          </span>
        ) : null}
        {confirming ? <RemoveConfirm device={device} onDone={() => setConfirming(false)} /> : (
          <Button small data-testid="link-remove" aria-label={fill(t.removeName, { name: device.name })} disabled={busy}
            onClick={() => setConfirming(true)}>{t.remove}</Button>
        )}
      </div>
    </li>
  );
}

function PairingCard({ offer }) {
  const link = linkStore();
  return (
    <div class="link-pairing-card" data-testid="link-pairing-card">
      <h3>{t.addDevice}</h3>
      <p class="setting-hint">{t.pairingSteps}</p>
      <QrImage payload={offer.payload} />
      <p class="link-code-label">{t.codeToType}</p>
      <p class="link-code" dir="ltr" data-testid="link-pairing-code">{offer.code}</p>
      <p class="setting-hint">{t.worksOnce}</p>
      <Button small data-testid="link-pairing-cancel" onClick={() => link.cancelPairing()}>{t.cancel}</Button>
    </div>
  );
}

function ConnectRow({ canServe }) {
  const link = linkStore();
  const [code, setCode] = useState("");
  const busy = link.busy.value;
  const connect = async () => {
    if (await link.join(code)) setCode("");
  };
  const connectByPress = useAfterKeys(connect);
  return (
    <div id="devices-connect-row" class="link-block" data-row-id="devices-connect" tabIndex={-1}>
      <h2>{t.connectTitle}</h2>
      <p class="setting-hint">{t.connectHint}</p>
      <label for="devices-connect">{t.codeLabel}</label>
      <div class="link-connect">
        <TextField id="devices-connect" data-testid="link-code-field" value={code} placeholder={t.codePlaceholder} dir="ltr"
          autocapitalize="characters" autocomplete="off" spellcheck={false} onInput={(e) => setCode(e.currentTarget.value)}
          onKeyDown={(e) => { if (e.key === "Enter" && !busy) { e.preventDefault(); connect(); } }} />
        <Button kind="primary" data-testid="link-connect" disabled={busy} onClick={connectByPress} onMouseDown={keepTypingFocus}>{busy ? t.connecting : t.connect}</Button>
      </div>
      <ErrorAt at="connect" places={canServe ? ["connect"] : ["connect", "sharing", "clients"]} />
    </div>
  );
}

function ModelSharing({ status, clients }) {
  const link = linkStore();
  const busy = link.busy.value;
  const offer = link.offer.value;
  const on = !!status?.enabled;
  return (
    <div class="link-block" data-testid="link-sharing">
      <h2>{t.sharingTitle}</h2>
      <div id="devices-switch-row" class="setting-row" data-row-id="devices-switch" tabIndex={-1}>
        <div class="setting-text">
          <label for="devices-switch">{t.switchLabel}</label>
          <p id="devices-switch-hint" class="setting-hint">{t.switchHint}</p>
        </div>
        <div class="setting-control">
          <Switch id="devices-switch" testId="link-switch" checked={on} disabled={!status || busy} label={t.switchLabel}
            describedBy="devices-switch-hint" onChange={(next) => link.setSharing(next)} />
        </div>
      </div>
      {!on ? <p class="setting-hint" data-testid="link-firewall-note">{t.firewallNote}</p> : null}
      <p class="link-status" role="status" data-testid="link-status">
        {statusLine({ status, phase: link.phase.value, unreadable: link.unreadable.value }, t)}
      </p>
      <ErrorAt at="sharing" />
      {on && !offer ? (
        <Button kind="primary" data-testid="link-add-device" disabled={!status.serving || busy} onClick={() => link.startPairing()}>{t.addDevice}</Button>
      ) : null}
      {link.note.value ? <p class="setting-hint" role="status" data-testid="link-pairing-note">{link.note.value}</p> : null}
      {offer ? <PairingCard offer={offer} /> : null}
    </div>
  );
}

function DeviceList({ title, testId, empty, devices, remote, onEnableSync, errorAt }) {
  return (
    <div class="link-block" data-testid={testId}>
      <h2>{title}</h2>
      {devices.length ? (
        <ul class="link-device-list">
          {devices.map((d) => (
            <DeviceRow key={`${d.role}:${d.key}`} device={d} remote={remote.find((r) => r.key === d.key)} onEnableSync={onEnableSync} />
          ))}
        </ul>
      ) : <p class="muted">{empty}</p>}
      {errorAt ? <ErrorAt at={errorAt} /> : null}
    </div>
  );
}

export function DevicesSection() {
  const link = linkStore();
  const sync = syncStore();
  const [enabling, setEnabling] = useState(null);
  useEffect(() => {
    link.attach();
    link.read().then((ok) => { if (ok) link.readModels(); });
    sync.read();
    const store = settingsStore();
    if (!store.models.peek()?.length) store.loadModels();
    if (!store.settings.peek()) store.load();
    const onChanged = () => sync.read();
    window.addEventListener("sync-status-changed", onChanged);
    return () => {
      link.detach();
      window.removeEventListener("sync-status-changed", onChanged);
    };
  }, []);

  if (link.available.value === false) {
    return (
      <SettingsGroup id="devices" title={settingsText.sections.devices} page plain>
        <p class="muted" data-testid="link-not-built">{t.notBuilt}</p>
        <SyncSection />
      </SettingsGroup>
    );
  }
  const status = link.status.value;
  if (!status) {
    return (
      <SettingsGroup id="devices" title={settingsText.sections.devices} page plain>
        <p class="link-status" role="status" data-testid="link-status">{statusLine({ status, phase: null, unreadable: link.unreadable.value }, t)}</p>
      </SettingsGroup>
    );
  }
  const devices = link.devices.value;
  const clients = devices.filter((d) => d.role === "client");
  const computers = devices.filter((d) => d.role === "server");
  const canServe = !!status?.canServe;
  const remote = link.models.value;
  return (
    <SettingsGroup id="devices" title={settingsText.sections.devices} page plain>
      {link.message.value ? <p class="link-message" role="status" data-testid="link-message">{link.message.value}</p> : null}
      <ThisDevice status={status} hasOthers={devices.length > 0} />
      {canServe ? <ModelSharing status={status} clients={clients} /> : null}
      {canServe && (status?.enabled || clients.length) ? (
        <DeviceList title={fill(t.clientsTitle, { device: thisMachine() })}
          testId="link-clients" empty={t.noClients} devices={clients} remote={remote} onEnableSync={setEnabling} errorAt="clients" />
      ) : null}
      <ConnectRow canServe={canServe} />
      <DeviceList title={t.computersTitle} testId="link-computers" empty={t.noComputers} devices={computers} remote={remote}
        onEnableSync={setEnabling} errorAt="computers" />
      <p class="setting-hint" data-testid="link-limit">{fill(t.limit, { limit: PEER_LIMIT })}</p>
      <SyncSection />
      {enabling ? <EnableSyncDialog device={enabling} onClose={() => setEnabling(null)} /> : null}
    </SettingsGroup>
  );
}
