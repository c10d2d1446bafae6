// The reset section: what the start-up check found, and erasing everything
// on this computer behind a typed confirmation.
import { signal } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import { settingsText } from "../strings/tables.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { startupReport } from "../shell/startup-report.js";
import { runResetHooks } from "../shell/reset-hooks.js";
import { clearAllStorage } from "../state/storage.js";
import { call } from "../ipc/client.js";
import { problems, verdict, outcome } from "./startup-reading.js";
import { eraseAllowed } from "./erase-rules.js";

// Shared, so the dialog's state outlives a redraw of the view.
const erase = signal({ open: false, state: "idle", typed: "", removeModels: true });
let inFlight = false;
const ERASE_DEADLINE_MS = 35000;

function EraseSheet() {
  const t = settingsText.recovery;
  const e = erase.value;
  const field = useRef(null);
  useEffect(() => { requestAnimationFrame(() => field.current?.focus()); }, []);
  const set = (patch) => { erase.value = { ...erase.peek(), ...patch }; };
  const close = () => {
    if (erase.peek().state === "working") return;
    set({ open: false });
    requestAnimationFrame(() => document.getElementById("erase")?.focus());
  };
  const allowed = eraseAllowed(e.typed) && !inFlight && e.state !== "working";
  const run = () => {
    if (!allowed) return;
    inFlight = true;
    set({ state: "working" });
    let late = false;
    const timer = setTimeout(() => {
      late = true;
      set({ state: "failed" });
      setTimeout(() => { inFlight = false; }, 15000);
    }, ERASE_DEADLINE_MS);
    call("data_wipe", { confirm: "ERASE", removeModels: erase.peek().removeModels }).then(() => {
      clearTimeout(timer);
      runResetHooks();
      clearAllStorage();
      window.location.replace("#/chat");
      window.location.reload();
    }, () => {
      clearTimeout(timer);
      if (!late) { inFlight = false; set({ state: "failed" }); }
    });
  };
  const working = e.state === "working";
  return (
    <Modal alert labelledBy="settings-wipe-title" testId="settings-wipe-sheet" closeOnScrim={!working} onClose={close}>
      <h2 id="settings-wipe-title">{t.eraseTitle}</h2>
      {working ? (
        <div data-testid="settings-wipe-working" role="status">
          <p>{t.erasing}</p>
          <progress />
          <p class="muted">{t.erasingNote}</p>
        </div>
      ) : (
        <>
          <p>{t.removes}</p>
          <ul>
            {t.removeList.map((line, i) => <li key={i}>{line}</li>)}
            {e.removeModels ? <li>{t.models}</li> : null}
          </ul>
          <p class="muted">{e.removeModels ? t.elsewhere : t.modelsKept}</p>
          <label class="settings-check">
            <input type="checkbox" data-testid="settings-wipe-models" checked={e.removeModels} onChange={(ev) => set({ removeModels: ev.currentTarget.checked })} />
            {t.alsoModels}
          </label>
          {e.state === "failed" ? <p class="setting-error" role="alert" data-testid="settings-wipe-failed">{inFlight ? t.stillFinishing : t.eraseFailed}</p> : null}
          <label for="settings-wipe-input">{t.typeErase}</label>
          <input id="settings-wipe-input" data-testid="settings-wipe-input" ref={field} value={e.typed} autocomplete="off" spellcheck={false}
            onInput={(ev) => set({ typed: ev.currentTarget.value })}
            onKeyDown={(ev) => { if (ev.key === "Enter") { ev.preventDefault(); run(); } }} />
          <div class="modal-actions">
            <Button onClick={close}>{settingsText.privacy.cancel}</Button>
            <Button kind="danger" disabled={!allowed} onClick={run} data-testid="settings-wipe-confirm">{t.eraseButton}</Button>
          </div>
        </>
      )}
    </Modal>
  );
}

export function RecoverySection() {
  const t = settingsText.recovery;
  const report = startupReport.value;
  const list = problems(report, { t: settingsText.problems });
  const word = verdict(report);
  const blocked = report && !report.starting ? outcome(report).kind === "blocked" : false;
  const otherCopy = report?.already_running === true;
  return (
    <SettingsGroup id="recovery" title={settingsText.sections.recovery} lead={t.lead} page>
      <section class="al-storage-card" data-testid={blocked ? "recovery-blocked" : "recovery-healthy-card"}>
        <h2>{t.startupCheck}</h2>
        <span class={`al-badge ${word === "needs_attention" ? "is-warning" : ""}`} data-testid="recovery-badge">
          {word === "checking" ? t.checking : list.length === 0 ? t.healthy : t.needsAttention}
        </span>
        {list.length > 0 ? (
          <ul>{list.map((p, i) => <li key={i} data-testid={`recovery-problem-${p.kind}`}>{p.text}</li>)}</ul>
        ) : null}
        {report ? null : <p>{fill(t.checkingDevice, { device: thisMachine() })}</p>}
        <p>{t.networkBefore}<a href="#/network">{t.networkLink}</a>.</p>
      </section>
      <section class="al-storage-card is-danger" data-testid="erase-card">
        <SettingRow id="erase" label={fill(t.eraseLabel, { device: thisMachine() })} hint={otherCopy ? t.otherCopy : t.eraseHint}>
          <Button id="erase" kind="danger" disabled={otherCopy} onClick={() => {
            erase.value = { open: true, state: "confirm", typed: "", removeModels: true };
          }}>{t.eraseOpen}</Button>
        </SettingRow>
      </section>
      {erase.value.open ? <EraseSheet /> : null}
    </SettingsGroup>
  );
}
