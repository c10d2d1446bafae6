// The consent dialog: one question at a time, over everything, saying where
// a request goes, why, and exactly what it carries.
import { useEffect, useRef } from "preact/hooks";
import { consentText as t } from "../strings/tables/consent.js";
import { fill } from "../strings/language.js";
import { inertBackground, trapTab } from "../components/focus.js";
import { Button } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { consentStore } from "./stores.js";
import { destination, isWeb, sizeLine, blankEdit } from "./consent-store.js";
import { formatSize } from "../models/names.js";
import { downloadStore } from "../models/download-store.js";
import "./network.css";

// A server's question without a chat is its check (the key test or the model list).
const serverCheck = (q) => q.purpose === "cloud_provider" && !q.threadId;

function texts(q) {
  if (q.kind === "profile") return t.purposes.profile;
  if (serverCheck(q)) return t.purposes.server_check;
  return t.purposes[q.purpose] ?? t.purposes.other;
}

function downloadSize() {
  const active = Object.values(downloadStore().records.value).find((r) => ["queued", "running"].includes(r.state) && Number(r.total) > 0);
  return active ? formatSize(active.total) : null;
}

function GoneRegion({ s }) {
  const gone = s.gone.value;
  return (
    <div class="consent-gone" role="status" data-testid="consent-gone-region">
      {gone ? <>{gone} <button type="button" class="link-btn" onClick={s.dismissGone}>{t.dismiss}</button></> : null}
    </div>
  );
}

function Buttons({ s, q, blank }) {
  const busy = s.busy.value;
  const blocked = !!s.preview.value?.blocked;
  // A yes sends the words as edited: it takes the edit's last keys.
  const gate = { dimmed: blank };
  const once = useAfterKeys(() => s.answer("allow_once"), gate);
  const always = useAfterKeys(() => s.answer("always"), gate);
  const web = useAfterKeys(() => s.webAnswer(), gate);
  const after = { onMouseDown: keepTypingFocus, dimmed: blank };
  if (q.kind === "profile") {
    return (<>
      <Button onClick={() => s.answer("deny")} disabled={busy} data-testid="consent-profile-not-now">{t.notNow}</Button>
      <Button kind="primary" onClick={always} {...after} disabled={busy} data-testid="consent-profile-send">{t.sendProfile}</Button>
    </>);
  }
  if (isWeb(q)) {
    const fetch = q.purpose === "page_fetch";
    return (<>
      <Button onClick={() => s.answer("deny")} disabled={busy} data-testid="consent-skip">{t.skip}</Button>
      <Button kind="primary" onClick={web} {...after} disabled={busy || blocked} data-testid={fetch ? "consent-fetch" : "consent-search"}>
        {fetch ? t.fetch : t.search}
      </Button>
    </>);
  }
  if (q.purpose === "cloud_provider") {
    return (<>
      <Button onClick={() => s.answer("deny")} disabled={busy} data-testid="consent-cancel">{t.cancel}</Button>
      <Button kind="primary" onClick={once} {...after} disabled={busy} data-testid="consent-send">{t.send}</Button>
      <Button onClick={always} {...after} disabled={busy} data-testid="consent-always-provider">{t.alwaysProvider}</Button>
    </>);
  }
  return (<>
    <Button onClick={() => s.answer("deny")} disabled={busy} data-testid="consent-deny">{t.deny}</Button>
    <Button kind="primary" onClick={once} {...after} disabled={busy} data-testid="consent-allow-once">{t.allowOnce}</Button>
    <Button onClick={always} {...after} disabled={busy} data-testid="consent-always">{t.always}</Button>
  </>);
}

export function ConsentDialog() {
  const s = consentStore();
  const q = s.current.value;
  const card = useRef(null);
  const box = useRef(null);
  const requestId = q?.requestId ?? null;

  // The page behind is inert while any question shows; focus comes back.
  const showing = !!q;
  useEffect(() => {
    if (!showing) return undefined;
    const before = document.activeElement;
    const release = inertBackground();
    return () => {
      release();
      if (before && before.isConnected && typeof before.focus === "function") before.focus();
    };
  }, [showing]);
  useEffect(() => {
    if (requestId) requestAnimationFrame(() => card.current?.querySelector(".consent-buttons button:not([disabled]):not([aria-disabled=true])")?.focus());
  }, [requestId]);
  const editing = s.editing.value;
  useEffect(() => {
    if (editing) requestAnimationFrame(() => box.current?.focus());
  }, [editing]);

  if (!q) return <GoneRegion s={s} />;
  const [title, why, label] = texts(q);
  const shown = editing ? s.edited.value : q.exactText ?? "";
  const where = destination(q, shown);
  const blank = blankEdit(s);
  const preview = s.preview.value;
  const web = isWeb(q);
  const keys = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      s.answer("deny");
    } else trapTab(event, card.current, "textarea, button:not([disabled]):not([aria-disabled=true])");
  };
  const help = q.kind === "profile"
    ? fill(t.helpProfile, { send: t.sendProfile, notNow: t.notNow, host: where })
    : fill(t.help, { always: t.always, host: where, words: t.words[q.purpose] ?? t.words.connections });
  const waiting = s.queue.value.length;

  return (
    <div class="modal-scrim consent-scrim" data-testid="consent-scrim">
      <div ref={card} class="modal modal-card consent-dialog" role="alertdialog" aria-modal="true" aria-labelledby="consent-title"
        data-testid="consent-dialog" data-purpose={q.purpose} onKeyDown={keys}>
        <header class="consent-head">
          <h2 id="consent-title">{fill(title, { host: where })}</h2>
          <button type="button" class="icon-btn" aria-label={t.closeDeny} disabled={s.busy.value} onClick={() => s.answer("deny")}>✕</button>
        </header>
        {where ? <p class="consent-where">{fill(t.connectTo, { host: "\u0000" }).split("\u0000").flatMap((part, i) => (i === 0 ? [part] : [<strong data-testid="consent-host">{where}</strong>, part]))}</p> : null}
        <p>{why}</p>
        <label for="consent-text">{label}</label>
        <textarea id="consent-text" ref={box} class="control" rows={2} spellcheck={false} readOnly={!editing} data-testid="consent-text"
          value={shown} onInput={(e) => s.edit(e.currentTarget.value)} />
        {q.kind !== "profile" && q.purpose !== "cloud_provider" ? (
          <p class="consent-size" data-testid="consent-size">
            {sizeLine(q, shown, t, q.purpose === "model_download" ? downloadSize() : null)}
            {q.editable && !editing ? " " : null}
            {q.editable && !editing ? (
              <button type="button" class="link-btn" disabled={s.busy.value} onClick={s.startEditing} data-testid="consent-edit">
                {web ? t.edit : t.editWords}
              </button>
            ) : null}
          </p>
        ) : null}
        {web && (q.masked || preview?.masked) ? <p class="muted">{t.maskedNote}</p> : null}
        {web && preview?.unmasked ? <p class="muted">{t.unmaskedNote}</p> : null}
        {web && preview?.blocked ? <p role="alert" class="error-line">{preview.blocked === "not_public" ? t.notPublic : t.nothingLeft}</p> : null}
        {/* A server's own text says what goes with it and what stays. */}
        {q.purpose !== "cloud_provider" || q.kind === "profile"
          ? <p class="muted" data-testid="consent-nothing-else">{q.kind === "profile" ? t.profileOnly : t.nothingElse}</p> : null}
        {s.error.value ? <p role="alert" class="error-line" data-testid="consent-error">{s.error.value}</p> : null}
        <div class="consent-buttons"><Buttons s={s} q={q} blank={blank} /></div>
        <p class="muted consent-help" data-testid="consent-help">{help}</p>
        {waiting > 0 ? <p role="status" data-testid="consent-waiting">{fill(t.waiting, { n: waiting })}</p> : null}
      </div>
    </div>
  );
}
