// The local API tab's keys (list, make, the one-time copy dialog, revoke)
// and the installed models apps can name.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { devKeysText } from "../strings/tables/dev-keys.js";
import { developerText } from "../strings/tables/developer.js";
import { thisMachine } from "../strings/device.js";
import { fill, currentLanguage } from "../strings/language.js";
import { Button, LinkButton, TextField } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { copyText } from "../components/clipboard.js";
import { call } from "../ipc/client.js";
import { Channel } from "../ipc/channel.js";
import { displayName } from "../models/names.js";
import { modelsStore } from "../models/stores.js";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import "./developer-keys.css";
import { MAX_KEYS, MAX_NAME, createKeysStore, lastUse, readsMemory, shortDate } from "./developer-keys.js";
import { focusWhenFree } from "../components/focus.js";

let keysStore = null;
export function developerKeysStore() {
  keysStore ??= createKeysStore({ client: { call, channel: () => new Channel() } });
  return keysStore;
}

function useMark(ms) {
  const [mark, setMark] = useState(null);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [mark, (v) => {
    clearTimeout(timer.current);
    setMark(v);
    timer.current = setTimeout(() => setMark(null), ms);
  }];
}

function focusSoon(id) {
  focusWhenFree(() => document.getElementById(id));
}

function CopyKeyDialog({ created, onClose }) {
  const t = devKeysText;
  const [copied, setCopied] = useState(false);
  return (
    <Modal labelledBy="copy-key-title" testId="copy-key-dialog" onClose={onClose}>
      <h2 id="copy-key-title">{t.copyTitle}</h2>
      <p>{fill(t.copyBody, { name: created.name })}</p>
      <label for="copy-key-secret" class="sr-only">{t.secretLabel}</label>
      <TextField id="copy-key-secret" data-testid="copy-key-secret" dir="ltr" readOnly value={created.secret}
        autoComplete="off" spellcheck={false} onFocus={(e) => e.currentTarget.select()} />
      <p class="muted">{readsMemory(created) ? t.scopeMemorySentence : t.scopeChatSentence}</p>
      <div class="modal-actions">
        <Button kind="primary" autoFocus data-testid="copy-key-copy"
          onClick={() => copyText(created.secret).then(() => setCopied(true), () => setCopied(false))}>
          {copied ? `✓ ${t.copied}` : t.copyKey}
        </Button>
        <Button data-testid="copy-key-done" onClick={onClose}>{t.done}</Button>
      </div>
    </Modal>
  );
}

function MemoryConfirm({ name, onAllow, onCancel }) {
  const t = devKeysText;
  return (
    <Modal alert labelledBy="memory-confirm-title" testId="memory-confirm-dialog" onClose={onCancel}>
      <h2 id="memory-confirm-title">{t.memoryTitle}</h2>
      <p>{fill(t.memoryBody, { name: name.trim() || t.thisApp })}</p>
      <div class="modal-actions">
        <Button autoFocus data-testid="memory-confirm-cancel" onClick={onCancel}>{t.cancel}</Button>
        <Button kind="danger" data-testid="memory-confirm-allow" onClick={onAllow}>{t.allowMemory}</Button>
      </div>
    </Modal>
  );
}

function KeyRow({ k, asking, onAsk, onKeep, onRevoke, busy }) {
  const t = devKeysText;
  const lang = currentLanguage();
  const use = lastUse(k, Date.now());
  const used = use.kind === "never" ? t.neverUsed : use.kind === "now" ? t.usedNow : fill(t.used, { date: shortDate(use.ms, lang) });
  return (
    <li class="dev-key" data-testid="developer-key" data-key-id={k.id}>
      <strong>{k.name}</strong>{" "}
      <span class="al-badge" data-testid="developer-key-scope">{readsMemory(k) ? t.scopeMemory : t.scopeChat}</span>
      <p class="muted">
        <code dir="ltr" aria-label={fill(t.keyStarting, { prefix: k.prefix ?? "" })}>{`${k.prefix ?? ""}…`}</code>
        {" · "}{fill(t.made, { date: shortDate(k.createdMs, lang) })}{" · "}{used}
      </p>
      {asking ? (
        <div class="settings-error" role="group" data-testid="developer-key-revoke-ask">
          <p>{fill(t.revokeQuestion, { name: k.name })}</p>
          <div class="al-buttons">
            <Button small kind="danger" disabled={busy} data-testid="developer-key-revoke-confirm" onClick={onRevoke}>{t.revokeKey}</Button>
            <Button small autoFocus data-testid="developer-key-revoke-keep" onClick={onKeep}>{t.keep}</Button>
          </div>
        </div>
      ) : (
        <Button small id={`revoke-${k.id}`} data-testid="developer-key-revoke" onClick={onAsk}>{t.revoke}</Button>
      )}
    </li>
  );
}

export function KeysBlock({ sharing, usable }) {
  const t = devKeysText;
  const store = developerKeysStore();
  const s = store.state.value;
  const [name, setName] = useState("");
  const [memory, setMemory] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [problem, setProblem] = useState(null);
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(null);
  const [revoking, setRevoking] = useState(false);
  const [toast, showToast] = useMark(4000);
  const [revokeFailed, setRevokeFailed] = useState(null);
  // Leaving the section closes the dialog and drops the secret with it.
  useEffect(() => () => store.forgetSecret(), []);
  useEffect(() => store.show(), []);

  const atLimit = s.keys.length >= MAX_KEYS;
  const canMake = usable && sharing && s.status === "ready" && !atLimit && !busy;
  const make = async () => {
    setProblem(null);
    setBusy(true);
    const out = await store.create(name, memory);
    setBusy(false);
    if (out.problem) return setProblem({ kind: out.problem });
    if (!out.ok) return setProblem({ kind: "failed", reason: out.failure ?? t.storeNotWritten });
    setName("");
    setMemory(false);
  };
  const makeByPress = useAfterKeys(make);
  const closeCopy = () => {
    const id = store.state.peek().justCreated?.id;
    store.forgetSecret();
    if (id) focusSoon(`revoke-${id}`);
  };
  const revoke = async (k) => {
    setRevoking(true);
    setRevokeFailed(null);
    const out = await store.revoke(k.id);
    setRevoking(false);
    setAsking(null);
    if (out.revoked) showToast(fill(t.revoked, { name: k.name }));
    else setRevokeFailed(fill(t.revokeFailed, { name: k.name }) + (out.message ? ` ${out.message}` : ""));
  };
  const problemText = !problem ? null
    : problem.kind === "empty" ? t.nameEmpty
    : problem.kind === "long" ? fill(t.nameLong, { max: MAX_NAME })
    : problem.kind === "limit" ? fill(t.atLimit, { max: MAX_KEYS })
    : fill(t.makeFailed, { reason: problem.reason });

  return (
    <section id="developer-keys-row" tabIndex={-1} class="al-storage-card" data-testid="developer-keys" aria-labelledby="developer-keys-title">
      <h3 id="developer-keys-title" class="settings-subhead">{t.keys}</h3>
      {sharing && s.status === "failed" ? (
        <div class="settings-error" role="alert" data-testid="developer-keys-error">
          <p>{t.keysUnreadable}</p>
          <Button small onClick={() => store.load()}>{t.tryAgain}</Button>
        </div>
      ) : null}
      {sharing && s.status === "ready" && s.keys.length === 0 ? <p data-testid="developer-keys-empty">{t.noKeys}</p> : null}
      {s.keys.length ? (
        <ul class="dev-key-list">
          {s.keys.map((k) => (
            <KeyRow key={k.id} k={k} asking={asking === k.id} busy={revoking}
              onAsk={() => setAsking(k.id)}
              onKeep={() => { setAsking(null); focusSoon(`revoke-${k.id}`); }}
              onRevoke={() => revoke(k)} />
          ))}
        </ul>
      ) : null}
      {s.keys.length && !s.justCreated ? <p class="muted">{t.lostKey}</p> : null}
      <div role="status">{toast ? <p class="settings-toast" data-testid="developer-keys-toast">{toast}</p> : null}</div>
      {revokeFailed ? <p class="setting-error" role="alert" data-testid="developer-key-revoke-failed">{revokeFailed}</p> : null}
      {!sharing ? (
        <>
          {s.keys.length ? <p class="muted">{t.keysKept}</p> : null}
          <p class="muted" data-testid="developer-keys-off">{fill(t.turnOnFirst, { switch: fill(developerText.serverLabel, { device: thisMachine() }) })}</p>
        </>
      ) : null}

      <h3 class="settings-subhead">{t.makeTitle}</h3>
      {atLimit ? <p data-testid="developer-keys-limit">{fill(t.atLimit, { max: MAX_KEYS })}</p> : null}
      <div class="setting-row is-stacked">
        <div class="setting-text">
          <label for="key-name">{t.nameLabel}</label>
          <p id="key-name-hint" class="setting-hint">{t.nameHint}</p>
          {problemText ? <p id="key-name-error" class="setting-error" role="alert" data-testid="key-name-error">{problemText}</p> : null}
        </div>
        <div class="setting-control">
          <TextField id="key-name" data-testid="key-name" value={name} maxLength={MAX_NAME * 2}
            aria-describedby={problemText ? "key-name-error" : "key-name-hint"} aria-invalid={problemText ? "true" : undefined}
            onInput={(e) => { setName(e.currentTarget.value); setProblem(null); }}
            onKeyDown={(e) => { if (e.key === "Enter" && canMake) { e.preventDefault(); make(); } }} />
        </div>
      </div>
      <label class="dev-check">
        <input type="checkbox" id="key-memory" data-testid="key-memory" checked={memory}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            e.currentTarget.checked = memory;
            if (on) setConfirming(true); else setMemory(false);
          }} />
        {" "}{t.memoryLabel}
      </label>
      <p class="muted">{t.chatLine}</p>
      <Button kind="primary" data-testid="key-make" disabled={!canMake} onClick={makeByPress} onMouseDown={keepTypingFocus}>{busy ? t.making : t.make}</Button>

      {confirming ? (
        <MemoryConfirm name={name}
          onAllow={() => { setConfirming(false); setMemory(true); focusSoon("key-memory"); }}
          onCancel={() => { setConfirming(false); focusSoon("key-memory"); }} />
      ) : null}
      {s.justCreated ? <CopyKeyDialog created={s.justCreated} onClose={closeCopy} /> : null}
    </section>
  );
}

export function AppModels({ loadFailure }) {
  const t = devKeysText;
  // The page's installed list, drawn as it stands and read again on opening.
  const installed = modelsStore().installed.value;
  const models = installed.state === "ready" ? installed.value.filter((m) => m && typeof m.id === "string")
    : installed.state === "error" ? [] : null;
  const [copied, markCopied] = useMark(2000);
  useLayoutEffect(() => { modelsStore().loadInstalled(); }, []);
  return (
    <section id="developer-models-row" tabIndex={-1} class="al-storage-card" data-testid="developer-models" aria-labelledby="developer-models-title">
      <h3 id="developer-models-title" class="settings-subhead">{t.modelsTitle}</h3>
      <p class="muted">{t.modelsLead}</p>
      {loadFailure ? <p class="setting-error" role="alert" data-testid="developer-models-failure">{loadFailure}</p> : null}
      {models === null ? null : models.length === 0 ? (
        <>
          <p data-testid="developer-models-empty">{t.noModels}</p>
          <LinkButton href="#/models" data-testid="developer-models-open">{t.openModels}</LinkButton>
        </>
      ) : (
        <ul class="dev-key-list">
          {models.map((m) => {
            const name = displayName(m);
            return (
              <li key={m.id} class="dev-address" data-testid="developer-model">
                <span>{name}</span>
                <span class="muted">{t.modelId}: <code dir="ltr">{m.id}</code></span>
                <Button small aria-label={fill(t.copyModelId, { name })}
                  onClick={() => copyText(m.id).then(() => markCopied(m.id), () => {})}>
                  {copied === m.id ? `✓ ${t.copied}` : "⧉"}
                </Button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
