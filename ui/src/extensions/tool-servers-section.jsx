// The tool servers section: each server's health, switch, check and removal,
// and the form that adds one by address.
import { useEffect, useRef, useState } from "preact/hooks";
import { extensionsText } from "../strings/tables/extensions.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button, Switch, TextField } from "../components/controls.jsx";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import { SettingsGroup } from "../components/settings-blocks.jsx";
import { call } from "../ipc/client.js";
import { createToolServersStore, toolCount, healthWord, healthTone, NAME_MAX } from "./extensions-store.js";
import "./extensions.css";
import { intlLocale } from "../strings/formats.js";
import { focusWhenFree } from "../components/focus.js";

let store = null;
export function toolServersStore() {
  if (!store) store = createToolServersStore({ call }, { texts: () => extensionsText.tools });
  return store;
}

export const localTime = (ms) => new Date(ms).toLocaleString(intlLocale(), { dateStyle: "medium", timeStyle: "short" });
const focusMain = () => focusWhenFree(() => document.getElementById("main-region"), { preventScroll: true });

function ServerRow({ s, server }) {
  const t = extensionsText.tools;
  const [asking, setAsking] = useState(false);
  const keepRef = useRef(null);
  const busy = s.busy.value === server.id;
  useEffect(() => { if (asking) keepRef.current?.querySelector("[data-testid=mcp-remove-keep]")?.focus(); }, [asking]);
  const remove = async () => {
    setAsking(false);
    if (await s.remove(server.id)) focusMain();
  };
  const tools = Array.isArray(server.tools) ? server.tools : [];
  return (
    <li class="ext-row" data-testid={`mcp-server-${server.id}`}>
      <div class="ext-head">
        <strong class="ext-name">{server.name}</strong>
        <span class="ext-meta muted"><span dir="ltr">{server.host}</span> · {toolCount(tools, t)}</span>
        <span class={`ext-status ext-tone-${healthTone(server.health)}`} data-testid="mcp-status">{healthWord(server.health, t)}</span>
        <Switch checked={!!server.enabled} disabled={busy} label={fill(t.switchLabel, { name: server.name })}
          testId="mcp-switch" onChange={(on) => s.setEnabled(server.id, on)} />
      </div>
      {server.health !== "ok" && server.healthDetail ? <p class="setting-hint" data-testid="mcp-detail">{server.healthDetail}</p> : null}
      {!server.enabled ? <p class="setting-hint">{t.off}</p> : null}
      {tools.length ? <p class="ext-tools" data-testid="mcp-tools">{fill(t.toolList, { names: tools.join(", ") })}</p> : null}
      <p class="setting-hint">{server.checkedMs != null ? fill(t.checked, { when: localTime(server.checkedMs) }) : t.notChecked}</p>
      <div class="ext-actions">
        <Button small disabled={busy} data-testid="mcp-check" onClick={() => s.check(server.id)}>{busy ? t.checking : t.check}</Button>
        {asking ? null : <Button small disabled={busy} data-testid="mcp-remove" onClick={() => setAsking(true)}>{t.remove}</Button>}
      </div>
      {asking ? (
        <div class="ext-confirm" role="group" ref={keepRef} data-testid="mcp-remove-confirm">
          <p>{t.removeNote}</p>
          <Button small kind="danger" data-testid="mcp-remove-yes" onClick={remove}>{t.removeYes}</Button>
          <Button small data-testid="mcp-remove-keep" onClick={() => setAsking(false)}>{t.keep}</Button>
        </div>
      ) : null}
    </li>
  );
}

function AddForm({ s }) {
  const t = extensionsText.tools;
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [token, setToken] = useState("");
  const problemRef = useRef(null);
  const adding = s.busy.value === "add";
  const keychain = s.keychain.value;
  const sending = useSubmitAfterKeys(async () => {
    const typed = token;
    setToken("");
    const done = s.add({ name, url, token: typed });
    if (s.problem.value) requestAnimationFrame(() => problemRef.current?.scrollIntoView({ block: "nearest" }));
    if (await done) {
      setName("");
      setUrl("");
    }
  });
  const tokenHint = keychain ? t.tokenHint : `${t.noKeychain} (${thisMachine()})`;
  return (
    <form class="ext-form" data-testid="add-mcp" onSubmit={sending.submit}>
      <h2>{t.addTitle}</h2>
      <div class="ext-field">
        <label for="mcp-name">{t.name}</label>
        <TextField id="mcp-name" maxLength={NAME_MAX} value={name} placeholder={t.namePlaceholder} onInput={(e) => setName(e.currentTarget.value)} />
      </div>
      <div class="ext-field">
        <label for="mcp-address">{t.address}</label>
        <TextField id="mcp-address" dir="ltr" value={url} placeholder={t.addressPlaceholder} aria-describedby="mcp-address-hint"
          onInput={(e) => setUrl(e.currentTarget.value)} />
        <p id="mcp-address-hint" class="setting-hint">{t.addressHint}</p>
      </div>
      <div class="ext-field">
        <label for="mcp-token">{t.token}</label>
        <TextField id="mcp-token" type="password" autocomplete="off" value={token} disabled={!keychain} aria-describedby="mcp-token-hint"
          onInput={(e) => setToken(e.currentTarget.value)} />
        <p id="mcp-token-hint" class="setting-hint">{tokenHint}</p>
      </div>
      {s.problem.value ? <p class="setting-error" role="alert" ref={problemRef} data-testid="mcp-problem">{s.problem.value}</p> : null}
      <Button kind="primary" type="submit" disabled={adding} data-testid="mcp-add" {...sending.press}>{adding ? t.adding : t.add}</Button>
    </form>
  );
}

export function ToolServersSection() {
  const t = extensionsText.tools;
  const s = toolServersStore();
  useEffect(() => { s.load(); }, []);
  const servers = s.items.value;
  return (
    <SettingsGroup id="settings-tools" title={t.title} lead={t.lead} page plain>
      <p class="ext-note" data-testid="mcp-note">{t.note}</p>
      {s.unreadable.value ? (
        <p data-testid="mcp-unread">{t.unread} <Button small kind="quiet" onClick={() => s.load()}>{t.tryAgain}</Button></p>
      ) : null}
      {s.error.value ? <p class="setting-error" role="alert" data-testid="mcp-error">{s.error.value}</p> : null}
      {s.read.value && !s.unreadable.value && !servers.length ? <p class="muted" data-testid="mcp-empty">{t.empty}</p> : null}
      {servers.length ? (
        <ul class="ext-list" data-testid="mcp-list">
          {servers.map((server) => <ServerRow key={server.id} s={s} server={server} />)}
        </ul>
      ) : null}
      <AddForm s={s} />
    </SettingsGroup>
  );
}
