// The webhooks block: the saved webhooks with their last delivery, and the
// form that adds one after showing exactly what would be sent.
import { batch } from "@preact/signals";
import { useLayoutEffect, useState } from "preact/hooks";
import { extensionsText } from "../strings/tables/extensions.js";
import { fill } from "../strings/language.js";
import { Button, TextField } from "../components/controls.jsx";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import { call } from "../ipc/client.js";
import { createWebhooksStore, deliveryLine, WEBHOOK_EVENTS } from "./extensions-store.js";
import { localTime } from "./tool-servers-section.jsx";
import "./extensions.css";

function HookRow({ s, hook }) {
  const t = extensionsText.webhooks;
  const [asking, setAsking] = useState(false);
  return (
    <li class="ext-row" data-testid={`webhook-${hook.id}`}>
      <strong class="ext-name">{hook.name}</strong>
      <code class="ext-url" dir="ltr">{hook.url}</code>
      <p class="setting-hint" data-testid="webhook-last">{deliveryLine(hook, t, localTime)}</p>
      {asking ? (
        <div class="ext-confirm" role="group" data-testid="webhook-remove-confirm">
          <p>{fill(t.removeQuestion, { name: hook.name })}</p>
          <Button small kind="danger" data-testid="webhook-remove-yes" onClick={() => { setAsking(false); s.remove(hook.id); }}>{t.remove}</Button>
          <Button small data-testid="webhook-remove-cancel" onClick={() => setAsking(false)}>{t.cancel}</Button>
        </div>
      ) : (
        <div class="ext-actions"><Button small data-testid="webhook-remove" onClick={() => setAsking(true)}>{t.remove}</Button></div>
      )}
    </li>
  );
}

const FRESH = { name: "", url: "", events: { reply_finished: true, task_finished: false, memory_saved: false } };

function HookForm({ s, onClose }) {
  const t = extensionsText.webhooks;
  const [form, setForm] = useState(FRESH);
  const set = (patch) => setForm({ ...form, ...patch });
  const url = form.url.trim();
  const https = url.startsWith("https://");
  const adding = useSubmitAfterKeys(async () => {
    if (await s.add(form)) {
      setForm(FRESH);
      onClose();
    }
  }, { dimmed: !https });
  return (
    <form class="ext-form" data-testid="webhook-form" onSubmit={adding.submit}>
      <div class="ext-field">
        <label for="webhook-name">{t.name}</label>
        <TextField id="webhook-name" value={form.name} onInput={(e) => set({ name: e.currentTarget.value })} />
      </div>
      <div class="ext-field">
        <label for="webhook-url">{t.address}</label>
        <TextField id="webhook-url" dir="ltr" value={form.url} placeholder="https://hooks.example.com/tolvar" aria-describedby="webhook-url-hint"
          onInput={(e) => set({ url: e.currentTarget.value })} />
        <p id="webhook-url-hint" class="setting-hint">{t.addressHint}</p>
        {url && !https ? <p class="setting-error" role="alert" data-testid="webhook-https">{t.useHttps}</p> : null}
      </div>
      <fieldset class="ext-events">
        <legend>{t.events}</legend>
        {WEBHOOK_EVENTS.map((ev) => (
          <label key={ev} class="ext-check">
            <input type="checkbox" data-testid={`webhook-event-${ev}`} checked={!!form.events[ev]}
              onChange={(e) => set({ events: { ...form.events, [ev]: e.currentTarget.checked } })} />
            {t.event[ev]}
          </label>
        ))}
      </fieldset>
      {s.problem.value ? <p class="setting-error" role="alert" data-testid="webhook-problem">{s.problem.value}</p> : null}
      <div class="ext-actions">
        <Button data-testid="webhook-preview" onClick={() => s.preview(form.events)}>{t.preview}</Button>
        <Button kind="primary" type="submit" disabled={s.busy.value} data-testid="webhook-submit" {...adding.press}>{t.submit}</Button>
        <Button kind="quiet" data-testid="webhook-cancel" onClick={onClose}>{t.cancel}</Button>
      </div>
      {s.previews.value ? (
        <div data-testid="webhook-preview-box">
          <p>{t.previewTitle}</p>
          {s.previews.value.map((p, i) => <pre key={i} class="ext-json" dir="ltr">{JSON.stringify(p, null, 2)}</pre>)}
        </div>
      ) : null}
    </form>
  );
}

// One list for the page, kept across visits: an open draws the list read
// last in its first frame and reads it again.
let shared = null;
let asked = false;
function webhooksStore() {
  shared ??= createWebhooksStore({ call }, { texts: () => extensionsText.webhooks });
  return shared;
}

export function readWebhooksAhead() {
  if (asked) return;
  asked = true;
  webhooksStore().load();
}

// `standalone` shows it as its own section with the lead.
export function WebhooksBlock({ standalone = false }) {
  const t = extensionsText.webhooks;
  const s = webhooksStore();
  const [open, setOpen] = useState(false);
  useLayoutEffect(() => {
    asked = true;
    // What the last visit said or was typing is gone, as the form is.
    batch(() => {
      s.error.value = null;
      s.problem.value = null;
      s.previews.value = null;
    });
    s.load();
  }, []);
  const hooks = s.items.value;
  const full = hooks.length >= s.max.value;
  const close = () => {
    setOpen(false);
    s.problem.value = null;
    s.previews.value = null;
  };
  return (
    <section id="webhooks-row" class="ext-webhooks" data-testid="webhooks" aria-labelledby="webhooks-title">
      <div class="ext-head">
        <h2 id="webhooks-title" class="ext-name">{t.title}</h2>
        {open ? null : <Button small disabled={full} data-testid="webhook-add" onClick={() => setOpen(true)}>{t.add}</Button>}
      </div>
      {standalone ? <p class="settings-group-lead">{t.lead}</p> : null}
      {full ? <p class="setting-hint" data-testid="webhooks-full">{fill(t.atMax, { max: s.max.value })}</p> : null}
      {!hooks.length && !open ? <p class="muted" data-testid="webhooks-empty">{t.empty}</p> : null}
      {hooks.length ? <ul class="ext-list">{hooks.map((h) => <HookRow key={h.id} s={s} hook={h} />)}</ul> : null}
      {s.error.value ? <p class="setting-error" role="alert" data-testid="webhook-error">{s.error.value}</p> : null}
      {open ? <HookForm s={s} onClose={close} /> : null}
    </section>
  );
}
