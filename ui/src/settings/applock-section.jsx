// The app lock section: the lock's switch with its three panels, the idle
// time, Lock now, and the storage protection card.
import { signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { settingsText } from "../strings/tables/settings.js";
import { appLockText } from "../strings/tables/app-lock.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button, Select, Switch, TextField } from "../components/controls.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { appLock } from "../app/root.jsx";
import { passwordProblem } from "../shell/app-lock.js";
import { call } from "../ipc/client.js";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { LOCK_IDLE_MINUTES, idleLabel } from "./applock-rules.js";
import { focusWhenFree } from "../components/focus.js";

// Shared with the reset section's reading of the start-up report.
export const storageProtection = signal(null);
let focusLockNow = false;

// Read once when first needed; a failure leaves it unknown (off).
export function readStorageProtection() {
  if (storageProtection.peek() !== null) return;
  call("settings_storage_protection_get").then((v) => { if (typeof v === "boolean") storageProtection.value = v; }, () => {});
}

function Toast({ text }) {
  return text ? <p class="settings-toast" role="status" data-testid="al-toast">{text}</p> : null;
}

function useToast() {
  const [text, setText] = useState("");
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [text, (next) => {
    clearTimeout(timer.current);
    setText(next);
    timer.current = setTimeout(() => setText(""), 2500);
  }];
}

const focus = (id) => requestAnimationFrame(() => document.getElementById(id)?.focus());
// After a panel closes its control takes the focus back, unless the person has put it somewhere since.
const giveBack = (id) => focusWhenFree(() => document.getElementById(id));

function PasswordField({ id, placeholder, value, set, error }) {
  return (
    <div class="al-field">
      <TextField id={id} type="password" autocomplete={id === "al-disable-pw" || id === "al-current-pw" ? "current-password" : "new-password"}
        placeholder={placeholder} aria-label={placeholder} value={value} aria-invalid={error ? "true" : undefined}
        onInput={(e) => set(e.currentTarget.value)} />
      {error ? <p class="setting-error" id={`${id}-error`} role="alert">{error}</p> : null}
    </div>
  );
}

export function AppLockSection() {
  const t = settingsText.applock;
  const client = appLock();
  const status = client.status.value;
  const busy = client.busy.value;
  const [panel, setPanel] = useState(null);
  const [a, setA] = useState("");
  const [b, setB] = useState("");
  const [current, setCurrent] = useState("");
  const [errors, setErrors] = useState({});
  const [failed, setFailed] = useState(null);
  const [toast, showToast] = useToast();
  const [protection, setProtection] = useState({ changing: false, error: null, rechecking: false });
  const enabled = status?.enabled === true;
  const unavailable = status?.state === "unavailable";
  const encrypted = status?.atRest === "encrypted";
  const known = storageProtection.value;

  // Asked before the first paint, so the answer is drawn in that frame.
  useLayoutEffect(() => { readStorageProtection(); }, []);
  useEffect(() => {
    if (focusLockNow && enabled) {
      focusLockNow = false;
      focus("al-lock-now-button");
    }
  }, []);

  const open = (which, first) => {
    setA(""); setB(""); setCurrent(""); setErrors({}); setFailed(null);
    client.clearError();
    setPanel(which);
    focus(first);
  };
  const close = (back) => { setPanel(null); giveBack(back); };
  const escape = (back) => (e) => {
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(back); }
  };
  const rule = (pw, again, firstId, secondId) => {
    const problem = passwordProblem(pw, again);
    if (!problem) return true;
    setErrors({ [problem === appLockText.mismatch ? secondId : firstId]: problem });
    focus(problem === appLockText.mismatch ? secondId : firstId);
    return false;
  };

  const turnOn = async () => {
    if (!rule(a, b, "al-pw-a", "al-pw-b")) return;
    setErrors({});
    if (await client.enable(a)) { setPanel(null); showToast(t.onToast); giveBack("app-lock-switch"); } else setFailed("enable");
  };
  const turnOff = async () => {
    if (current === "") { setErrors({ "al-disable-pw": t.enterToTurnOff }); focus("al-disable-pw"); return; }
    if (await client.disable(current)) { setPanel(null); showToast(t.offToast); giveBack("app-lock-switch"); return; }
    if (client.error.peek() === appLockText.wrongPassword) { setCurrent(""); setErrors({ "al-disable-pw": appLockText.wrongPassword }); focus("al-disable-pw"); }
    else setFailed("disable");
  };
  const save = async () => {
    if (!rule(a, b, "al-new-pw-a", "al-new-pw-b")) return;
    setErrors({});
    if (await client.changePassword(current, a)) { setPanel(null); showToast(t.changed); giveBack("al-change-password"); return; }
    if (client.error.peek() === appLockText.wrongPassword) { setCurrent(""); setErrors({ "al-current-pw": appLockText.wrongPassword }); focus("al-current-pw"); }
    else setFailed("change");
  };

  const turnOnByPress = useAfterKeys(turnOn);
  const turnOffByPress = useAfterKeys(turnOff);
  const saveByPress = useAfterKeys(save);

  const idle = Number(status?.idleMinutes ?? 5);
  const switchHint = !status ? settingsText.reading : unavailable ? t.unavailable
    : enabled ? fill(t.onHint, { way: t.yourPassword, idle: idleLabel(idle, t) }) : t.offHint;
  const setProtectionOn = async (on) => {
    if (protection.changing) return;
    const before = known;
    setProtection({ ...protection, changing: true, error: null });
    try {
      const v = await call("settings_storage_protection_set", { enabled: on });
      storageProtection.value = typeof v === "boolean" ? v : on;
      setProtection({ changing: false, error: null, rechecking: false });
    } catch {
      setProtection({ changing: false, error: fill(t.protectionFailed, { state: before ? settingsText.on.toLowerCase() : settingsText.off.toLowerCase() }), rechecking: false });
    }
  };
  const recheck = async () => {
    setProtection({ ...protection, rechecking: true });
    try {
      const v = await call("settings_storage_protection_get");
      if (typeof v === "boolean") storageProtection.value = v;
    } catch {
      // The value already known stands.
    }
    await client.refresh().catch(() => {});
    setProtection((p) => ({ ...p, rechecking: false }));
    showToast(t.rechecked);
  };
  const storeError = client.error.value;

  return (
    <SettingsGroup id="applock" title={settingsText.sections.applock} lead={t.lead} page>
      <Toast text={toast} />
      <SettingRow id="app-lock-switch" label={enabled ? t.switchOn : t.switchOff} hint={switchHint}>
        <Switch id="app-lock-switch" checked={enabled} disabled={!status || unavailable || busy} label={enabled ? t.switchOn : t.switchOff}
          onChange={(v) => (v ? open("choose", "al-pw-a") : open("off", "al-disable-pw"))} />
      </SettingRow>
      {panel === "choose" ? (
        <div class="al-panel" role="region" aria-label={t.choose} data-testid="al-choose" onKeyDown={escape("app-lock-switch")}>
          <PasswordField id="al-pw-a" placeholder={appLockText.password} value={a} set={setA} error={errors["al-pw-a"]} />
          <PasswordField id="al-pw-b" placeholder={t.again} value={b} set={setB} error={errors["al-pw-b"]} />
          <p class="setting-hint">{fill(t.chooseHint, { min: 8 })}</p>
          {failed === "enable" && storeError ? <p class="setting-error" role="alert">{storeError}</p> : null}
          <div class="al-buttons">
            <Button kind="primary" disabled={busy} onClick={turnOnByPress} onMouseDown={keepTypingFocus} data-testid="al-turn-on">{busy ? t.turningOn : failed === "enable" ? settingsText.tryAgain : t.turnOn}</Button>
            <Button onClick={() => close("app-lock-switch")}>{appLockText.cancel}</Button>
          </div>
        </div>
      ) : null}
      {panel === "off" ? (
        <div class="al-panel" role="region" aria-label={t.turnOffTitle} data-testid="al-off" onKeyDown={escape("app-lock-switch")}>
          <PasswordField id="al-disable-pw" placeholder={t.current} value={current} set={setCurrent} error={errors["al-disable-pw"]} />
          <p class="setting-hint">{t.turnOffHint}</p>
          {failed === "disable" && storeError ? <p class="setting-error" role="alert">{storeError}</p> : null}
          <div class="al-buttons">
            <Button kind="danger" disabled={busy} onClick={turnOffByPress} onMouseDown={keepTypingFocus} data-testid="al-turn-off">{busy ? t.turningOff : failed === "disable" ? settingsText.tryAgain : t.turnOff}</Button>
            <Button onClick={() => close("app-lock-switch")}>{appLockText.cancel}</Button>
          </div>
        </div>
      ) : null}
      {enabled ? (
        <>
          <SettingRow id="al-idle" label={t.lockAfter} hint={fill(t.idleHint, { device: thisMachine() })}>
            <Select id="al-idle" label={t.lockAfter} value={String(LOCK_IDLE_MINUTES.includes(idle) ? idle : 5)} disabled={busy}
              options={LOCK_IDLE_MINUTES.map((n) => ({ value: String(n), label: idleLabel(n, t) }))}
              onChange={async (v) => showToast((await client.setIdle(Number(v))) ? fill(t.idleSaved, { idle: idleLabel(Number(v), t) }) : appLockText.idleFailed)} />
          </SettingRow>
          <div class="setting-row" data-testid="al-actions">
            <p class="setting-hint">{t.actionsHint}</p>
            <div class="al-buttons">
              <Button id="al-change-password" onClick={() => open("change", "al-current-pw")}>{t.changePassword}</Button>
              <Button id="al-lock-now-button" kind="primary" onClick={async () => {
                focusLockNow = true;
                try {
                  await client.lockNow();
                } catch {
                  focusLockNow = false;
                  showToast(appLockText.lockFailed);
                }
              }}>{t.lockNow}</Button>
            </div>
          </div>
        </>
      ) : null}
      {panel === "change" ? (
        <div class="al-panel" role="region" aria-label={t.changePassword} data-testid="al-change" onKeyDown={escape("al-change-password")}>
          <PasswordField id="al-current-pw" placeholder={t.current} value={current} set={setCurrent} error={errors["al-current-pw"]} />
          <PasswordField id="al-new-pw-a" placeholder={t.newPassword} value={a} set={setA} error={errors["al-new-pw-a"]} />
          <PasswordField id="al-new-pw-b" placeholder={t.again} value={b} set={setB} error={errors["al-new-pw-b"]} />
          <p class="setting-hint">{fill(t.changeHint, { min: 8, max: 256 })}</p>
          {failed === "change" && storeError ? <p class="setting-error" role="alert">{storeError}</p> : null}
          <div class="al-buttons">
            <Button kind="primary" disabled={busy} onClick={saveByPress} onMouseDown={keepTypingFocus} data-testid="al-save">{busy ? t.saving : failed === "change" ? settingsText.tryAgain : t.save}</Button>
            <Button onClick={() => close("al-change-password")}>{appLockText.cancel}</Button>
          </div>
        </div>
      ) : null}
      <section class="al-storage-card" data-testid="al-storage-card" aria-labelledby="al-storage-title">
        <h2 id="al-storage-title">{t.encryptionTitle}</h2>
        {/* Protection off is the normal setting: the encryption is still active, so only missing encryption is a warning. */}
        <span class={`al-badge ${!encrypted ? "is-warning" : ""}`} data-testid="al-storage-badge">
          {!encrypted ? t.notEncrypted : t.active}
        </span>
        <p>{encrypted ? t.encryptedNote : t.plainNote}</p>
        <p class="setting-hint">{t.linuxChecks}</p>
        <p class="setting-hint">{t.recheckHint}</p>
        <Button small id="al-storage-recheck" disabled={protection.rechecking} onClick={recheck}>{t.recheck}</Button>
        <SettingRow id="storage-protection" label={t.storageTitle}
          hint={fill(known ? t.protectionOnHint : t.protectionOffHint, { device: thisMachine() })} error={protection.error}>
          <Switch id="al-storage-protection" checked={known === true} disabled={known === null || protection.changing} label={t.storageTitle}
            onChange={setProtectionOn} />
        </SettingRow>
      </section>
      <p class="settings-para" data-testid="applock-privacy-link">{t.privacyBefore}<a href="#/settings/privacy">{settingsText.sections.privacy}</a>.</p>
    </SettingsGroup>
  );
}
