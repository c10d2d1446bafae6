// The settings section of the person's own chat servers: the list with each
// server's switch, token, test and removal, and the form that adds one.
import { useEffect, useRef, useState } from "preact/hooks";
import { serversText as t } from "../strings/tables/servers.js";
import { settingsText } from "../strings/tables/settings.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button, Switch, TextField, TextArea } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys, useSubmitAfterKeys } from "../chat/key-settle.js";
import { SettingsGroup } from "../components/settings-blocks.jsx";
import { serversClient } from "../ipc/client.js";
import { settingsStore } from "../state/settings.js";
import { hostOf } from "./address-check.js";
import { createServersStore, statusWord, modelCount } from "./servers-store.js";
import "./servers.css";

// Shown once when the older cloud models were replaced; English only.

let store = null;
export function serversStore() {
  if (!store) store = createServersStore(serversClient, { texts: () => t, thisDevice: () => thisMachine() });
  return store;
}

let noticeAsked = null;
function upgradeNoticeDue() {
  if (!noticeAsked) noticeAsked = serversClient.call("providers_upgrade_notice", {}).then((due) => due === true, () => false);
  return noticeAsked;
}

function TokenRow({ s, server }) {
  const [token, setToken] = useState("");
  const busy = s.running.value === server.id;
  const save = () => {
    const typed = token;
    setToken("");
    if (typed.trim()) s.setToken(server.id, typed);
  };
  const saveByPress = useAfterKeys(save, { dimmed: !token.trim() });
  return (
    <div class="server-token" data-testid="server-token-row">
      <label for={`server-token-${server.id}`}>{t.tokenLabel}</label>
      <TextField id={`server-token-${server.id}`} type="password" autocomplete="off" value={token}
        placeholder={server.hasToken ? t.tokenPlaceholderSaved : t.tokenPlaceholder}
        onInput={(e) => setToken(e.currentTarget.value)}
        onKeyDown={(e) => { if (e.key === "Enter") { e.preventDefault(); save(); } }} />
      <Button small disabled={busy} dimmed={!token.trim()} onClick={saveByPress} onMouseDown={keepTypingFocus} data-testid="server-token-save">{t.saveToken}</Button>
      {server.hasToken ? <Button small disabled={busy} onClick={() => s.setToken(server.id, "")}>{t.clearToken}</Button> : null}
    </div>
  );
}

function ServerRow({ s, server, index, localOnly, focusAfterRemove }) {
  const [tokenOpen, setTokenOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const keepRef = useRef(null);
  const busy = s.running.value === server.id;
  const test = s.tests.value[server.id];
  const host = hostOf(server.baseUrl);
  useEffect(() => { if (confirming) keepRef.current?.querySelector("[data-testid=server-remove-keep]")?.focus(); }, [confirming]);
  const remove = async () => {
    setConfirming(false);
    if (await s.remove(server.id)) focusAfterRemove(index);
  };
  return (
    <li class="server-row" aria-label={fill(t.rowName, { host })} data-testid="server-row" data-server-id={server.id}>
      <div class="server-head">
        <strong class="server-name">{server.label}</strong>
        <span class="server-meta muted">{host} · {modelCount(server, t)}</span>
        <span class="server-status" data-testid="server-status">{statusWord(server, test, localOnly, t)}</span>
        <Switch checked={!!server.enabled} disabled={busy} label={fill(t.switchLabel, { label: server.label })}
          testId="server-switch" onChange={(on) => s.setEnabled(server.id, on)} />
      </div>
      <div class="server-actions">
        <Button small onClick={() => setTokenOpen(!tokenOpen)} aria-expanded={tokenOpen ? "true" : "false"}>
          {server.hasToken ? t.changeToken : t.addToken}
        </Button>
        <Button small disabled={busy || !server.enabled} data-testid="server-test" onClick={() => s.test(server.id)}>
          {busy ? t.testing : t.test}
        </Button>
        {confirming ? (
          <span class="server-confirm" role="group" ref={keepRef} data-testid="server-remove-confirm">
            <Button small kind="danger" data-testid="server-remove-yes" onClick={remove}>
              {server.hasToken ? t.removeWithToken : t.removePlain}
            </Button>
            <Button small data-testid="server-remove-keep" onClick={() => setConfirming(false)}>{t.keep}</Button>
          </span>
        ) : (
          <Button small data-remove-index={index} data-testid="server-remove" disabled={busy} onClick={() => setConfirming(true)}>{t.remove}</Button>
        )}
      </div>
      {tokenOpen ? <TokenRow s={s} server={server} /> : null}
      {server.tokenState === "rejected"
        ? <p class="setting-error">{t.tokenRejected}</p>
        : server.hasToken ? <p class="setting-hint">{t.tokenSaved}</p> : null}
      {test ? <p class={test.ok ? "setting-hint" : "setting-error"} role="status" data-testid="server-test-result">{test.text}</p> : null}
    </li>
  );
}

function AddForm({ s }) {
  const [label, setLabel] = useState("");
  const [baseUrl, setBaseUrl] = useState("");
  const [models, setModels] = useState("");
  const [token, setToken] = useState("");
  const adding = s.running.value === "add";
  const device = thisMachine();
  const sending = useSubmitAfterKeys(async () => {
    const typed = token;
    setToken("");
    if (await s.add({ label, baseUrl, models, token: typed })) {
      setLabel("");
      setBaseUrl("");
      setModels("");
    }
  });
  const field = (id, text, input, hint) => (
    <div class="server-field">
      <label for={id}>{text}</label>
      {input}
      {hint ? <p id={`${id}-hint`} class="setting-hint">{hint}</p> : null}
    </div>
  );
  return (
    <form class="server-add" data-testid="server-add" onSubmit={sending.submit}>
      <h2>{t.addTitle}</h2>
      <p class="muted">{t.addWarning}</p>
      {field("server-name", t.name, <TextField id="server-name" value={label} onInput={(e) => setLabel(e.currentTarget.value)} />)}
      {field("server-address", t.address,
        <TextField id="server-address" value={baseUrl} placeholder={t.addressPlaceholder} aria-describedby="server-address-hint"
          onInput={(e) => setBaseUrl(e.currentTarget.value)} />,
        fill(t.addressHint, { thisDevice: device }))}
      {field("server-models", t.models,
        <TextArea id="server-models" rows={2} value={models} placeholder={t.modelsPlaceholder} aria-describedby="server-models-hint"
          onInput={(e) => setModels(e.currentTarget.value)} />, t.modelsHint)}
      {field("server-add-token", t.addTokenLabel,
        <TextField id="server-add-token" type="password" autocomplete="off" value={token} placeholder={t.tokenPlaceholder}
          aria-describedby="server-add-token-hint" onInput={(e) => setToken(e.currentTarget.value)} />, t.addTokenHint)}
      {s.problem.value ? <p class="setting-error" role="alert" data-testid="server-problem">{s.problem.value}</p> : null}
      {s.added.value ? <p class="setting-hint" role="status" data-testid="server-added">{t.added}</p> : null}
      <Button kind="primary" type="submit" disabled={adding} data-testid="server-add-button" {...sending.press}>{adding ? t.adding : t.addButton}</Button>
    </form>
  );
}

export function ServersSection() {
  const s = serversStore();
  const [notice, setNotice] = useState(false);
  const listRef = useRef(null);
  const localOnly = !!settingsStore().settings.value?.localOnly;
  useEffect(() => {
    s.load();
    upgradeNoticeDue().then(setNotice);
  }, []);
  // After a removal the Remove button now at that place (or the last one)
  // takes focus; with none left, the address field does.
  const focusAfterRemove = (index) => requestAnimationFrame(() => {
    const buttons = listRef.current ? [...listRef.current.querySelectorAll("[data-remove-index]")] : [];
    (buttons[Math.min(index, buttons.length - 1)] ?? document.getElementById("server-address"))?.focus();
  });
  const servers = s.servers.value;
  return (
    <SettingsGroup id="settings-cloud" title={t.title} page plain>
      {notice ? <p class="server-notice" role="status" data-testid="server-upgrade-notice">{settingsText.upgradeNotice}</p> : null}
      {s.unreadable.value ? (
        <div data-testid="servers-unreadable">
          <p>{t.loadFailed} <Button small kind="quiet" onClick={() => s.load()}>{t.tryAgain}</Button></p>
        </div>
      ) : s.read.value && !servers.length ? (
        <p class="muted" data-testid="servers-empty">{t.empty}</p>
      ) : servers.length ? (
        <div>
          <h2>{t.listTitle}</h2>
          <ul class="server-list" ref={listRef} data-testid="server-list">
            {servers.map((server, i) => (
              <ServerRow key={server.id} s={s} server={server} index={i} localOnly={localOnly} focusAfterRemove={focusAfterRemove} />
            ))}
          </ul>
        </div>
      ) : null}
      {s.error.value ? <p class="setting-error" role="alert" data-testid="servers-error">{s.error.value}</p> : null}
      <AddForm s={s} />
    </SettingsGroup>
  );
}
