// The storage-key gates: over the shell, holding the whole window while the
// start-up report says the database key cannot be used.
import { useState } from "preact/hooks";
import { appLockText as t } from "../strings/tables/app-lock.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { keyRetry, eraseLostKey } from "./startup-report.js";
import { runResetHooks } from "./reset-hooks.js";
import { tieToDataId, clearAllStorage } from "../state/storage.js";
import { call } from "../ipc/client.js";

// A gate holds the whole window: nothing behind it answers, and Escape goes
// back only where the gate has a step to go back from.
function GateCard({ testId, title, children, onKeyDown }) {
  return (
    <Modal holdWindow labelledBy={`${testId}-title`} testId={testId}
      onClose={onKeyDown} closeOnScrim={false} ring="button:not([disabled]):not([aria-disabled=true]), a[href]">
      <h2 id={`${testId}-title`}>{title}</h2>
      {children}
    </Modal>
  );
}

function reload() {
  window.location.reload();
}

// One retry at a time; a success reloads the page.
function useKeyRetry(command, condition, before = () => {}) {
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState(false);
  const retry = async () => {
    if (running) return;
    setRunning(true);
    setFailed(false);
    before();
    const outcome = await keyRetry(command, condition);
    setRunning(false);
    if (outcome === "reload") reload();
    else setFailed(true);
  };
  return { running, failed, retry };
}

export function KeychainGate({ condition = "at_rest_key_needs_prompt" }) {
  const [notNow, setNotNow] = useState(false);
  const { running, failed, retry } = useKeyRetry("keychain_continue", condition, () => setNotNow(false));
  const line = running ? t.keychainWaiting : failed ? t.keychainFailed : notNow ? t.notNowLine : "";
  return (
    <GateCard testId="keychain-gate" title={fill(t.keychainTitle, { machine: thisMachine() })}>
      <p>{t.keychainBody}</p>
      <p class="gate-line" role="status" data-testid="keychain-line">{line}</p>
      <div class="gate-actions">
        <Button disabled={running} onClick={() => !running && setNotNow(true)}>{t.notNow}</Button>
        <Button kind="primary" autofocus disabled={running} onClick={retry} data-testid="keychain-continue">{t.continue}</Button>
      </div>
    </GateCard>
  );
}

export function KeyringGate({ condition = "at_rest_no_keychain" }) {
  const { running, failed, retry } = useKeyRetry("keyring_retry", condition);
  return (
    <GateCard testId="keyring-gate" title={t.keyringTitle}>
      <p data-testid="keyring-body">{t.keyringBody}</p>
      <p class="gate-line" role="status" data-testid="keyring-line">{running ? t.keyringChecking : failed ? t.keyringFailed : ""}</p>
      <div class="gate-actions">
        <Button kind="primary" autofocus disabled={running} onClick={retry} data-testid="keyring-try-again">{t.tryAgain}</Button>
      </div>
    </GateCard>
  );
}

// "idle", "erasing", "late" (past the deadline, still running) or "failed".
export function KeyLostGate({ helpUrl = "" }) {
  const [confirming, setConfirming] = useState(false);
  const [erase, setErase] = useState("idle");
  const running = erase === "erasing" || erase === "late";
  const back = () => {
    if (running) return;
    setConfirming(false);
    setErase("idle");
  };
  const start = () => {
    if (running) return;
    setErase("erasing");
    eraseLostKey({
      onLate: () => setErase("late"),
      onDone: () => {
        clearAllStorage();
        runResetHooks();
        window.location.replace("#/chat");
        reload();
      },
      onFailed: () => {
        setErase("failed");
        tieToDataId(() => call("data_id"), { reload });
      },
    });
  };

  if (!confirming) {
    return (
      <GateCard testId="key-lost-gate" title={t.lostTitle}>
        <p>{t.lostBody}</p>
        <p>{t.lostStill}</p>
        <div class="gate-actions">
          {helpUrl ? <a href={helpUrl} target="_blank" rel="noopener">{t.getHelp}</a> : null}
          <Button kind="primary" autofocus onClick={() => setConfirming(true)} data-testid="key-lost-start-fresh">{t.startFresh}</Button>
        </div>
      </GateCard>
    );
  }
  return (
    <GateCard testId="key-lost-gate" title={t.eraseTitle} onKeyDown={back}>
      <p>{t.eraseBody}</p>
      {erase === "erasing" ? <p class="gate-line" role="status">{t.erasing}</p> : null}
      {erase === "late" ? <p class="gate-line" role="alert" data-testid="key-lost-late">{t.eraseSlow}</p> : null}
      {erase === "failed" ? <p class="gate-line" role="alert" data-testid="key-lost-failed">{t.eraseFailed}</p> : null}
      <div class="gate-actions">
        <Button autofocus disabled={running} onClick={back}>{t.cancel}</Button>
        <Button kind="dangerFilled" disabled={running} onClick={start} data-testid="key-lost-erase">{t.erase}</Button>
      </div>
    </GateCard>
  );
}
