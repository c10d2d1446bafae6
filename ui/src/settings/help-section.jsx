// The help section: a support message written, reviewed and sent from
// here, the outbox of messages still waiting, and the feedback note as its
// second tab.
import { computed, signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { helpAboutText } from "../strings/tables/help-about.js";
import { settingsText } from "../strings/tables/settings.js";
import { supportText } from "../strings/tables/support.js";
import { fill, currentLanguage } from "../strings/language.js";
import { Button, LinkButton, Select, Switch, TextArea, TextField, Toast } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys, useSubmitAfterKeys } from "../chat/key-settle.js";
import { Modal } from "../components/modal.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { copyText } from "../components/clipboard.js";
import { call } from "../ipc/client.js";
import { FeedbackNote } from "./feedback-note.jsx";
import { networkStore } from "../network/stores.js";
import {
  createSupportStore, charactersLeft, rowWhen, rowWords, EXAMPLE_EMAIL, LIMIT_MS, MAX_MESSAGE, SUPPORT_EMAIL, SUPPORT_HOST, TOPICS,
} from "./support-store.js";
import "./developer-keys.css";
import { intlLocale } from "../strings/formats.js";

const toastText = signal(null);
let toastTimers = [];
function queueToast(text, index) {
  toastTimers.push(setTimeout(() => { toastText.value = text; }, index * 2700));
}

let store = null;
let stopWatch = null;
export function supportStore() {
  if (!store) {
    store = createSupportStore({ client: { call }, texts: supportText, copy: (text) => copyText(text), toast: queueToast });
  }
  return store;
}

// The sent notice is one of the shell's overlays: a queued message that goes
// at start, or while Help is closed, is told of wherever the person is.
export function SupportSentNotice() {
  return <div data-testid="support-sent-notice"><Toast message={toastText.value} ms={2700} /></div>;
}

// The outbox is watched for the whole run from the shell's start.
export function watchOutbox() {
  const prefs = networkStore().prefs;
  stopWatch ??= supportStore().watch(window, setTimeout, clearTimeout, computed(() => prefs.value?.blockAll === true));
}

const tab = signal("issue");

function topicLabel(topic) {
  return supportText.topics[topic] ?? supportText.topics.problem;
}

function Outbox() {
  const t = supportText;
  const s = supportStore();
  const [asking, setAsking] = useState(null);
  const rows = s.outbox.value;
  if (!rows.length) return null;
  const lang = currentLanguage();
  return (
    <section class="al-storage-card" data-testid="help-outbox" aria-labelledby="help-outbox-title">
      <h2 id="help-outbox-title" class="settings-subhead">{t.waiting}</h2>
      <ul class="dev-key-list">
        {rows.map((row) => (
          <li key={row.id} class="dev-key" data-testid="help-outbox-row" data-problem={row.problem ?? "none"}>
            <strong>{topicLabel(row.topic)}</strong>
            <span class="muted"> · {rowWhen(row.createdMs, Date.now(), t, lang)}</span>
            <p>{rowWords(row, t)}</p>
            <div class="al-buttons">
              {row.problem === "rejected" ? <Button small data-testid="help-outbox-edit" onClick={() => s.editRow(row)}>{t.edit}</Button> : null}
              {row.problem === "blocked" ? (
                <LinkButton href="#/network" data-testid="help-outbox-network">{t.openNetwork}</LinkButton>
              ) : (
                <Button small data-testid="help-outbox-send" disabled={!!s.flushing.value} onClick={() => s.flush(row.id)}>
                  {s.flushing.value === row.id ? t.sending : t.sendNow}
                </Button>
              )}
              <Button small id={`help-discard-${row.id}`} data-testid="help-outbox-discard" onClick={() => setAsking(row.id)}>{t.discard}</Button>
            </div>
          </li>
        ))}
      </ul>
      {asking ? (
        <Modal alert labelledBy="help-discard-title" testId="help-discard-dialog" onClose={() => setAsking(null)}>
          <h2 id="help-discard-title">{t.discardTitle}</h2>
          <p>{t.discardBody}</p>
          <div class="modal-actions">
            <Button kind="danger" data-testid="help-discard-confirm" onClick={() => { const id = asking; setAsking(null); s.discardRow(id); }}>{t.discard}</Button>
            <Button autoFocus onClick={() => setAsking(null)}>{t.keep}</Button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}

function fieldError(s, field) {
  const e = s.formError.value;
  return s.showErrors.value && e && e.field === field ? e.text : null;
}

function Form() {
  const t = supportText;
  const s = supportStore();
  const f = s.form.value;
  const limited = s.limited.value;
  // While the limit holds it is read again every 30 s.
  useEffect(() => {
    if (!limited) return undefined;
    const timer = setInterval(() => s.readLimit(), LIMIT_MS);
    return () => clearInterval(timer);
  }, [limited]);
  const general = s.formError.value && !s.formError.value.field ? s.formError.value.text : null;
  // Review and the mail both carry the message as typed to its last key.
  const reviewing = useSubmitAfterKeys(() => s.review());
  const mailByPress = useAfterKeys(() => s.mailInstead());
  return (
    <form data-testid="help-form" class="al-storage-card" onSubmit={reviewing.submit}
      onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); s.closeForm(); document.getElementById("help-contact-open")?.focus(); } }}>
      <SettingRow id="help-topic" label={t.topic} error={fieldError(s, "topic")} stacked>
        <Select id="help-topic" testId="help-topic" label={t.topic} value={f.topic ?? ""}
          options={[{ value: "", label: t.chooseTopic }, ...TOPICS.map((x) => ({ value: x, label: t.topics[x] }))]}
          onChange={(v) => s.edit({ topic: v || null })} />
      </SettingRow>
      <SettingRow id="help-message" label={t.message} error={fieldError(s, "message")} stacked>
        <TextArea id="help-message" data-testid="help-message" dir="auto" rows={6} value={f.message} placeholder={t.messagePlaceholder}
          onInput={(e) => { s.edit({ message: e.currentTarget.value }); e.currentTarget.value = s.form.peek().message; }} />
      </SettingRow>
      {s.cut.value ? <p class="setting-error" role="status" data-testid="help-cut">{fill(t.cut, { max: new Intl.NumberFormat(intlLocale()).format(MAX_MESSAGE), email: SUPPORT_EMAIL })}</p> : null}
      <p class="muted" data-testid="help-left">{fill(t.left, { n: charactersLeft(f.message, currentLanguage()) })}</p>
      <SettingRow id="help-anonymous" label={t.anonymous} hint={t.anonymousHint}>
        <Switch id="help-anonymous" checked={f.anonymous} label={t.anonymous} onChange={(v) => s.edit({ anonymous: v })} />
      </SettingRow>
      {f.anonymous ? <p class="muted">{t.anonymousNote}</p> : (
        <SettingRow id="help-email" label={t.email} hint={t.emailHint} error={fieldError(s, "email")} stacked>
          <TextField id="help-email" data-testid="help-email" type="email" dir="ltr" value={f.email} placeholder={EXAMPLE_EMAIL}
            autoFocus onInput={(e) => s.edit({ email: e.currentTarget.value })} />
        </SettingRow>
      )}
      <SettingRow id="help-attach" label={t.attach} hint={t.attachHint}>
        <Switch id="help-attach" checked={f.attach} label={t.attach} onChange={(v) => s.edit({ attach: v })} />
      </SettingRow>
      {f.attach && s.diagnostics.value ? <pre class="dev-log" dir="ltr" data-testid="help-diagnostics">{s.diagnostics.value}</pre> : null}
      <p class="muted">{fill(t.goesTo, { host: SUPPORT_HOST })}</p>
      {general ? <p class="setting-error" role="alert" data-testid="help-form-error">{general}</p> : null}
      <div class="al-buttons">
        <Button kind="primary" type="submit" data-testid="help-review-btn" disabled={limited && !!general} {...reviewing.press}>{t.review}</Button>
        <Button onClick={() => { s.closeForm(); document.getElementById("help-contact-open")?.focus(); }}>{t.cancel}</Button>
        <Button kind="quiet" data-testid="help-mail" onClick={mailByPress} onMouseDown={keepTypingFocus}>{fill(t.sendEmail, { email: SUPPORT_EMAIL })}</Button>
      </div>
      {s.mailNote.value ? <p role="status" data-testid="help-mail-note">{s.mailNote.value}</p> : null}
    </form>
  );
}

function Review() {
  const t = supportText;
  const s = supportStore();
  const f = s.form.value;
  const row = s.current.value;
  const error = s.reviewError.value;
  const refused = row?.problem === "rejected";
  const offline = row?.problem === "offline" || (row && row.problem == null);
  const sending = s.step.value === "sending";
  return (
    <section class="al-storage-card" data-testid="help-review" aria-labelledby="help-review-title">
      <h2 id="help-review-title" class="settings-subhead">{fill(t.reviewLead, { host: SUPPORT_HOST })}</h2>
      <pre class="dev-log" dir="auto" data-testid="help-review-text">{[
        fill(t.reviewEmail, { email: f.email.trim() }), fill(t.reviewTopic, { topic: topicLabel(f.topic) }), t.reviewMessage, f.message,
        "", f.attach ? s.diagnostics.value ?? "" : t.noDiagnostics,
      ].join("\n")}</pre>
      <p class="muted">{t.reviewNote}</p>
      {sending ? <p role="status">{t.sendingMessage}</p> : null}
      {error ? <p class="setting-error" role="alert" data-testid="help-review-error">{error}</p> : null}
      <div class="al-buttons">
        {!refused && !row ? <Button kind="primary" autoFocus disabled={sending} data-testid="help-send" onClick={() => s.send()}>{t.send}</Button> : null}
        <Button disabled={sending} data-testid="help-go-back" onClick={() => s.goBack()}>{t.goBack}</Button>
        {error && !sending ? <Button data-testid="help-done" onClick={() => s.done()}>{t.done}</Button> : null}
        {offline ? <Button kind="quiet" data-testid="help-mail-instead" onClick={() => s.mailInstead()}>{fill(t.emailInstead, { email: SUPPORT_EMAIL })}</Button> : null}
      </div>
      {offline ? <p class="muted">{t.emailInsteadNote}</p> : null}
      {s.mailNote.value ? <p role="status" data-testid="help-mail-note">{s.mailNote.value}</p> : null}
    </section>
  );
}

function Finished() {
  const t = supportText;
  const s = supportStore();
  const sent = s.sent.value;
  const blockedRow = s.outbox.value.some((r) => r.problem === "blocked") || s.current.value?.problem === "blocked";
  return (
    <section class="al-storage-card" data-testid={s.step.value === "sent" ? "help-sent" : "help-saved"} role="status">
      {s.step.value === "sent" ? (
        <>
          <p><strong>{sent?.ref ? fill(t.sentRef, { ref: sent.ref }) : t.sentNoRef}</strong></p>
          <p>{fill(sent?.ref ? t.replyRef : t.reply, { email: sent?.email ?? "" })}</p>
        </>
      ) : <p>{s.savedText.value}</p>}
      <div class="al-buttons">
        {s.step.value === "saved" && blockedRow ? <LinkButton href="#/network">{t.openNetwork}</LinkButton> : null}
        <Button autoFocus data-testid="help-done" onClick={() => s.done()}>{t.done}</Button>
      </div>
    </section>
  );
}

function SupportTab() {
  const t = supportText;
  const s = supportStore();
  useEffect(() => {
    // After one tick, so the section paints before the outbox is asked for.
    const timer = setTimeout(watchOutbox, 0);
    return () => clearTimeout(timer);
  }, []);
  const open = s.open.value;
  const step = s.step.value;
  return (
    <div role="tabpanel" id="help-panel-issue" aria-labelledby="help-tab-issue" data-testid="help-support">
      <Outbox />
      {s.status.value ? <p role="status" data-testid="help-status">{s.status.value}</p> : null}
      <SettingRow id="help-contact" label={t.contactLabel} hint={t.contactHint}>
        <Button id="help-contact-open" data-testid="help-contact-open" kind={open ? "quiet" : "secondary"}
          aria-expanded={open ? "true" : "false"} onClick={() => (open ? s.closeForm() : s.openForm())}>{t.contact}</Button>
      </SettingRow>
      {open && step === "form" ? <Form /> : null}
      {open && (step === "review" || step === "sending") ? <Review /> : null}
      {open && (step === "sent" || step === "saved") ? <Finished /> : null}
    </div>
  );
}

export function HelpSection() {
  const t = supportText;
  const current = tab.value;
  const keys = (e) => {
    if (!["ArrowRight", "ArrowLeft", "Home", "End"].includes(e.key)) return;
    e.preventDefault();
    const next = current === "issue" ? "feedback" : "issue";
    tab.value = next;
    requestAnimationFrame(() => document.getElementById(`help-tab-${next}`)?.focus());
  };
  return (
    <SettingsGroup id="help" title={settingsText.sections.help} lead={helpAboutText.helpLead} page plain>
      <div role="tablist" aria-label={t.tabs} class="dev-tabs" onKeyDown={keys}>
        {["issue", "feedback"].map((x) => (
          <button type="button" role="tab" key={x} id={`help-tab-${x}`} data-testid={`help-tab-${x}`}
            aria-selected={x === current ? "true" : "false"} aria-controls={`help-panel-${x}`} tabIndex={x === current ? 0 : -1}
            class="btn btn-quiet btn-small" onClick={() => { tab.value = x; }}>
            {x === "issue" ? t.tabIssue : t.tabFeedback}
          </button>
        ))}
      </div>
      {current === "issue" ? <SupportTab /> : (
        <div role="tabpanel" id="help-panel-feedback" aria-labelledby="help-tab-feedback"><FeedbackNote /></div>
      )}
    </SettingsGroup>
  );
}

// A search jump to the contact row opens the support tab.
export function showHelpRow(element) {
  if (element === "help-contact-row") tab.value = "issue";
}
