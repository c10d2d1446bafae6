// The reset section: what the start-up check found and how to fix it, the
// local usage counts, and erasing everything on this computer behind a
// typed confirmation, with a local backup offered first.
import { PathText } from "../components/own-text.jsx";
import { signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { settingsText } from "../strings/tables/settings.js";
import { resetText } from "../strings/tables/reset.js";
import { appLockText } from "../strings/tables/app-lock.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { Modal } from "../components/modal.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { startupReport } from "../shell/startup-report.js";
import { call } from "../ipc/client.js";
import { settingsStore } from "../state/settings.js";
import { problems, verdict, outcome, adjusted } from "./startup-reading.js";
import { fixFor, blockedMessage, engineSentence } from "./reset-rules.js";
import { eraseAllowed, removeModelsLabel } from "./erase-rules.js";
import { storageProtection, readStorageProtection } from "./applock-section.jsx";
import { eraseStore } from "./erase-app.js";
import { crashNote } from "../crash/crash-note-dialog.jsx";
import { ltrIsolate } from "../strings/formats.js";
import { focusWhenFree } from "../components/focus.js";

// Shared: the label and the reset's state outlive a redraw of the view.
const installLabel = signal({ state: "idle", label: null });
const counts = signal("idle");
const dataFolder = signal(null);

// `store` is the window's erase store; another stands in where erasing
// must not reset the page.
export function EraseSheet({ store = eraseStore() }) {
  const t = settingsText.recovery;
  const r = resetText;
  const e = store.sheet.value;
  const b = store.backup.value;
  const inFlight = store.inFlight.value;
  const models = settingsStore().models.value;
  const field = useRef(null);
  useEffect(() => {
    requestAnimationFrame(() => field.current?.focus());
    if (settingsStore().models.peek().length === 0) settingsStore().loadModels();
  }, []);
  const close = () => {
    if (!store.close()) return;
    focusWhenFree(() => document.getElementById("erase"));
  };
  const working = e.state === "working";
  // The word is judged once the keys typed before the press are in: drawn
  // dimmed meanwhile, never disabled, so a press that overtook the last
  // key is kept, and one on other words says what is wanted.
  const [refused, setRefused] = useState(false);
  const eraseByPress = useAfterKeys(() => store.erase(), { dimmed: !eraseAllowed(e.typed), why: () => setRefused(true) });
  const busy = inFlight || b.phase === "working" || working;
  const modelsLabel = removeModelsLabel(models, r);
  const backupLine = b.phase === "working" && b.total > 0 ? fill(r.backupProgress, { done: b.done, total: b.total }) : null;
  return (
    <Modal alert labelledBy="settings-wipe-title" testId="settings-wipe-sheet" class="modal-card wipe-card" closeOnScrim={!working} onClose={close}>
      <h2 id="settings-wipe-title">{t.eraseTitle}</h2>
      {working ? (
        <div data-testid="settings-wipe-working" role="status">
          <p>{t.erasing}</p>
          <progress />
          <p class="muted">{t.erasingNote}</p>
        </div>
      ) : (
        <>
          <div class="wipe-body" data-testid="settings-wipe-body">
          <p>{t.removes}</p>
          <ul>
            {t.removeList.map((line, i) => <li key={i}>{line}</li>)}
            {e.removeModels ? <li>{t.models}</li> : null}
          </ul>
          <p class="muted">{e.removeModels ? t.elsewhere : t.modelsKept}</p>
          {modelsLabel ? (
            <label class="settings-check">
              <input type="checkbox" data-testid="settings-wipe-models" checked={e.removeModels} onChange={(ev) => store.setRemoveModels(ev.currentTarget.checked)} />
              {modelsLabel}
            </label>
          ) : null}
          <section class="al-storage-card" data-testid="settings-wipe-backup" aria-labelledby="settings-wipe-backup-title">
            <h3 id="settings-wipe-backup-title">{r.backupTitle}</h3>
            <p class="muted">{r.included}</p>
            <p class="muted">{r.notIncluded}</p>
            {b.phase === "saved" ? (
              <div role="status" data-testid="settings-wipe-backup-saved">
                <p>{r.saved}</p>
                {/* The path on a line of its own: no full stop of the sentence
                    beside it, to be read as part of it on either page. */}
                <p class="muted">{r.savedBelow}</p>
                <p class="muted"><PathText path={b.path} testId="settings-wipe-backup-path" /></p>
              </div>
            ) : (
              <Button data-testid="settings-wipe-backup-btn" disabled={b.phase === "working"} onClick={() => store.saveBackup()}>
                {b.phase === "working" ? r.backupWorking : r.backupButton}
              </Button>
            )}
            {backupLine ? <p role="status" data-testid="settings-wipe-backup-progress">{backupLine}</p> : null}
            {b.phase === "error" ? <p class="setting-error" role="alert" data-testid="settings-wipe-backup-error">{b.message}</p> : null}
          </section>
          </div>
          {/* The word to type stays with the buttons, in sight while the rest scrolls. */}
          <div class="modal-foot">
            {e.state === "failed" ? <p class="setting-error" role="alert" data-testid="settings-wipe-failed">{inFlight ? t.stillFinishing : t.eraseFailed}</p> : null}
            <label for="settings-wipe-input">{t.typeErase}</label>
            <input id="settings-wipe-input" data-testid="settings-wipe-input" ref={field} value={e.typed} autocomplete="off" spellcheck={false}
              onInput={(ev) => { setRefused(false); store.setTyped(ev.currentTarget.value); }}
              onKeyDown={(ev) => { if (ev.key === "Enter") { ev.preventDefault(); eraseByPress(null); } }} />
            {refused ? <p class="setting-error" role="alert" data-testid="settings-wipe-refused">{t.typeEraseFirst}</p> : null}
            <div class="modal-actions">
              <Button onClick={close}>{settingsText.privacy.cancel}</Button>
              <Button kind="danger" disabled={busy} dimmed={!eraseAllowed(e.typed)} onClick={eraseByPress} onMouseDown={keepTypingFocus} data-testid="settings-wipe-confirm">{t.eraseButton}</Button>
            </div>
          </div>
        </>
      )}
    </Modal>
  );
}

function Fix({ fix }) {
  if (!fix) return null;
  return (
    <p data-testid="recovery-fix">
      {fix.text}
      {fix.link ? <> <a href={fix.link.href} data-testid="recovery-fix-link">{fix.link.label}</a></> : null}
    </p>
  );
}

function UsageCounts() {
  const r = resetText;
  useLayoutEffect(() => {
    if (installLabel.peek().state === "ready") return;
    installLabel.value = { state: "loading", label: null };
    call("feedback_device_label").then(
      (label) => { installLabel.value = typeof label === "string" && label ? { state: "ready", label } : { state: "failed", label: null }; },
      () => { installLabel.value = { state: "failed", label: null }; },
    );
  }, []);
  const l = installLabel.value;
  const state = counts.value;
  const reset = async () => {
    counts.value = "working";
    try {
      await call("feedback_reset_counts");
      counts.value = "done";
    } catch {
      counts.value = "failed";
    }
  };
  return (
    <section class="al-storage-card" data-testid="usage-counts" aria-labelledby="usage-counts-title">
      <h2 id="usage-counts-title">{r.usageTitle}</h2>
      <p data-testid="usage-counts-label">{l.state === "ready" ? fill(r.label, { label: l.label, device: thisMachine() }) : l.state === "failed" ? r.labelMissing : r.labelLoading}</p>
      <p class="muted">{r.storedOnly}</p>
      {state === "confirm" || state === "working" ? (
        <div data-testid="usage-counts-confirm">
          <p>{r.resetAsk}</p>
          <Button kind="danger" disabled={state === "working"} onClick={reset} data-testid="usage-counts-reset-confirm">{r.resetConfirm}</Button>
          <Button disabled={state === "working"} onClick={() => { counts.value = "idle"; }}>{r.keepCounts}</Button>
        </div>
      ) : (
        <Button onClick={() => { counts.value = "confirm"; }} data-testid="usage-counts-reset">{r.resetCounts}</Button>
      )}
      {state === "done" ? <p role="status" data-testid="usage-counts-done">{r.resetDone}</p> : null}
      {state === "failed" ? <p class="setting-error" role="alert">{r.resetFailed}</p> : null}
    </section>
  );
}

export function RecoverySection() {
  const t = settingsText.recovery;
  const r = resetText;
  const models = settingsStore().models.value;
  const report = adjusted(startupReport.value, models.length > 0);
  const protection = storageProtection.value === true;
  const list = problems(report, { storageProtection: protection, t: settingsText.problems });
  const word = verdict(report, { storageProtection: protection });
  const blocked = report && !report.starting ? outcome(report).kind === "blocked" : false;
  const otherCopy = report?.already_running === true;
  const fix = fixFor(list, report);
  const verdictWord = word === "checking" ? r.checkRunning : word === "needs_attention" ? r.needsAttention : fill(r.onDevice, { device: thisMachine() });
  const engine = report && !blocked ? engineSentence(report.engine) : null;
  const store = eraseStore();
  // Asked before the first paint, so the answers are drawn in that frame.
  useLayoutEffect(() => { readStorageProtection(); }, []);
  useEffect(() => {
    if (blocked && dataFolder.peek() === null) {
      call("build_info").then((info) => { if (typeof info?.dataDir === "string") dataFolder.value = info.dataDir; }, () => {});
    }
  }, [blocked]);
  return (
    <SettingsGroup id="recovery" title={settingsText.sections.recovery} lead={t.lead} page>
      {blocked && otherCopy ? (
        <section class="al-storage-card is-warning" data-testid="recovery-blocked" role="alert">
          <h2><span aria-hidden="true">⚠ </span>{r.startup.otherCopyTitle}</h2>
          {fix?.link ? <Fix fix={fix} /> : null}
          <p class="muted">{r.startup.otherCopyNote}</p>
        </section>
      ) : blocked ? (
        <section class="al-storage-card is-danger" data-testid="recovery-blocked">
          <h2>{t.startupCheck}</h2>
          <Fix fix={fix} />
          <ul>{list.map((p, i) => <li key={i} data-testid={`recovery-problem-${p.kind}`}>{p.text}</li>)}</ul>
          <p role="alert" data-testid="recovery-blocked-message">{blockedMessage(report, appLockText.keychainBody)}</p>
          {outcome(report).reason === "schema" && dataFolder.value ? <p data-testid="recovery-data-folder">{fill(r.startup.dataFolder, { path: ltrIsolate(dataFolder.value) })}</p> : null}
          {crashNote().state.value ? (
            <p data-testid="recovery-crash-note">{`${r.startup.stopped} `}<Button small onClick={() => crashNote().reopen()}>{r.startup.sendReport}</Button></p>
          ) : null}
          {report.schema?.kind === "open_failed" && report.schema.code === "at_rest_missing_key" ? (
            <div data-testid="recovery-fresh-start">
              <p>{r.startup.freshStart}</p>
              <Button kind="danger" onClick={() => store.open({ removeModels: false })}>{r.startup.freshStartButton}</Button>
            </div>
          ) : null}
        </section>
      ) : (
        <section class="al-storage-card" data-testid="recovery-healthy-card">
          <h2>{t.startupCheck}</h2>
          <span class={`al-badge ${word === "needs_attention" ? "is-warning" : ""}`} data-testid="recovery-badge">
            {word === "checking" ? t.checking : list.length === 0 && word !== "needs_attention" ? t.healthy : t.needsAttention}
          </span>
          {report ? null : <p>{fill(t.checkingDevice, { device: thisMachine() })}</p>}
          <Fix fix={fix} />
          {list.length > 0 ? (
            <ul>{list.map((p, i) => <li key={i} data-testid={`recovery-problem-${p.kind}`}>{p.text}</li>)}</ul>
          ) : null}
          {report ? <p data-testid="recovery-verdict">{fill(r.verdictLine, { verdict: verdictWord })}</p> : null}
          {engine ? (
            <p data-testid="recovery-engine">{engine.text}{engine.link ? <a href={engine.link.href}>{engine.link.label}</a> : null}</p>
          ) : null}
          <p>{t.networkBefore}<a href="#/network">{t.networkLink}</a>.</p>
        </section>
      )}
      <UsageCounts />
      <section class="al-storage-card is-danger" data-testid="erase-card">
        <SettingRow id="erase" label={fill(t.eraseLabel, { device: thisMachine() })} hint={otherCopy ? t.otherCopy : r.eraseHint}>
          <Button id="erase" kind="danger" disabled={otherCopy} onClick={() => store.open()}>{t.eraseOpen}</Button>
        </SettingRow>
      </section>
      {store.sheet.value.open ? <EraseSheet /> : null}
    </SettingsGroup>
  );
}
