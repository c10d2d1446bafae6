// The APIs section: the imported OpenAPI descriptions, their operations, and
// the import by the app's file picker.
import { useEffect, useRef, useState } from "preact/hooks";
import { extensionsText } from "../strings/tables/extensions.js";
import { fill } from "../strings/language.js";
import { Button } from "../components/controls.jsx";
import { SettingsGroup } from "../components/settings-blocks.jsx";
import { call, invoke } from "../ipc/client.js";
import { createApisStore, operationCount } from "./extensions-store.js";
import "./extensions.css";
import { focusWhenFree } from "../components/focus.js";

let store = null;
export function apisStore() {
  if (!store) {
    store = createApisStore({ call }, {
      texts: () => extensionsText.apis,
      pick: (options) => invoke("plugin:dialog|open", { options }),
    });
  }
  return store;
}

const focusMain = () => focusWhenFree(() => document.getElementById("main-region"), { preventScroll: true });

function ApiRow({ s, api }) {
  const t = extensionsText.apis;
  const [asking, setAsking] = useState(false);
  const box = useRef(null);
  const busy = s.busy.value === api.id;
  useEffect(() => { if (asking) box.current?.querySelector("[data-testid=api-remove-cancel]")?.focus(); }, [asking]);
  const remove = async () => {
    setAsking(false);
    if (await s.remove(api.id)) focusMain();
  };
  const operations = Array.isArray(api.operations) ? api.operations : [];
  return (
    <li class="ext-row" data-testid={`api-${api.id}`}>
      <div class="ext-head">
        <strong class="ext-name">{api.name}</strong>
        <span class="ext-meta muted">{fill(t.host, { host: api.host })} · {operationCount(operations, t)}</span>
      </div>
      {operations.length ? <p class="ext-tools" data-testid="api-operations">{operations.map((o) => o.title).join(", ")}</p> : null}
      {asking ? (
        <div class="ext-confirm" role="group" ref={box} data-testid="api-remove-confirm">
          <Button small kind="danger" data-testid="api-remove-yes" onClick={remove}>{t.removeYes}</Button>
          <Button small data-testid="api-remove-cancel" onClick={() => setAsking(false)}>{t.cancel}</Button>
        </div>
      ) : (
        <div class="ext-actions">
          <Button small disabled={busy} data-testid="api-remove" onClick={() => setAsking(true)}>{t.remove}</Button>
        </div>
      )}
    </li>
  );
}

export function ApisSection() {
  const t = extensionsText.apis;
  const s = apisStore();
  useEffect(() => { s.load(); }, []);
  const apis = s.items.value;
  const importing = s.busy.value === "import";
  return (
    <SettingsGroup id="settings-apis" title={t.title} lead={t.lead} page plain>
      <p class="ext-note" data-testid="apis-note">{t.note}</p>
      {s.unreadable.value ? (
        <p data-testid="apis-unread">{t.unread} <Button small kind="quiet" onClick={() => s.load()}>{t.tryAgain}</Button></p>
      ) : null}
      {s.error.value ? <p class="setting-error" role="alert" data-testid="apis-error">{s.error.value}</p> : null}
      {s.read.value && !s.unreadable.value && !apis.length ? <p class="muted" data-testid="apis-empty">{t.empty}</p> : null}
      {apis.length ? (
        <ul class="ext-list" data-testid="apis-list">{apis.map((api) => <ApiRow key={api.id} s={s} api={api} />)}</ul>
      ) : null}
      <Button kind="primary" disabled={importing} data-testid="api-import" onClick={() => s.importFile()}>
        {importing ? t.importing : t.add}
      </Button>
    </SettingsGroup>
  );
}
