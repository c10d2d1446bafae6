// The one message menu of the window (with its save page), the details
// sheet and the report sheet. Rows open them through the signals of
// menu-state.js.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { messageActionsText as t } from "../strings/tables/message-actions.js";
import { answerFilesText as ft } from "../strings/tables/answer-files.js";
import { copyText } from "../components/clipboard.js";
import { navigate } from "../shell/router.js";
import { saveAnswer } from "./save-answer.js";
import { openWhy } from "./side-panel-state.js";
import { menuState, detailsId, reportId, feedbackHandoff } from "./menu-state.js";
import { detailRows, refName, isTouchScreen, menuItems, menuPlacement, moveFocus, reportLine, REPORT_CATEGORIES, SAVE_KINDS } from "./message-actions.js";

const focusMessage = (id) => document.getElementById(`message-${id}`)?.focus();

const labels = () => ({ copy: t.copy, edit: t.edit, remember: t.remember, regenerate: t.regenerate, "save-as": t.saveAs, why: t.why, report: t.report, details: t.details });

// Runs a chosen item; "save-as" and "details" are handled by the caller.
function runItem(id, m, store, note) {
  if (id === "copy") copyText(m.content).then(() => note(t.copied), () => note(t.copyFailed));
  else if (id === "edit") store.startEditing(m.id);
  else if (id === "regenerate") store.regenerateReply(m.id);
  else if (id === "report") reportId.value = m.id;
  else if (id === "why") openWhy(m.id);
  else if (id === "details") detailsId.value = m.id;
  else if (id === "remember") store.memory.rememberMessage(m.id);
}

async function saveAs(m, format, note) {
  const r = await saveAnswer(m.content, format);
  if (r) note(r.text);
}

function itemsFor(m, store, extra) {
  return menuItems(m, { busy: store.busy.value, temporary: !!store.temporary.value, remembering: store.memory.busyMessage.value !== null, ...extra });
}

export function MessageMenu({ store, note }) {
  const state = menuState.value;
  const box = useRef(null);
  const m = state ? store.visibleMessages.value.find((x) => x.id === state.id) : null;
  const [place, setPlace] = useState(null);
  const items = m ? itemsFor(m, store, { fromQuickRow: state.fromQuickRow }) : [];
  const page = state?.page ?? "main";
  const close = (focus = true) => {
    const id = menuState.peek()?.id;
    menuState.value = null;
    if (focus && id) focusMessage(id);
  };
  useLayoutEffect(() => {
    if (!state || !m) return;
    const list = document.querySelector("[data-testid=message-list]")?.getBoundingClientRect();
    const count = page === "save" ? SAVE_KINDS.length + 1 : items.length;
    setPlace(menuPlacement({ x: state.x, y: state.y, list, items: count, page, touch: isTouchScreen() }));
  }, [state?.id, state?.x, state?.y, page]);
  useEffect(() => {
    if (!state) return undefined;
    box.current?.querySelector("button:not([disabled])")?.focus();
    const outside = (e) => { if (box.current && !box.current.contains(e.target)) close(false); };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [state?.id, page, !!place]);
  if (!state || !m) return null;
  const setPage = (p) => { menuState.value = { ...state, page: p }; };
  const choose = (id) => {
    if (id === "save-as") return setPage("save");
    close(id !== "details" && id !== "report");
    runItem(id, m, store, note);
  };
  const onKey = (e) => {
    const buttons = [...box.current.querySelectorAll("button")];
    const at = buttons.indexOf(document.activeElement);
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    }
    if (page === "main" && e.key === "ArrowRight" && items[at]?.id === "save-as") {
      e.preventDefault();
      setPage("save");
      return;
    }
    if (page === "save" && (e.key === "ArrowLeft" || e.key === "Backspace")) {
      e.preventDefault();
      setPage("main");
      return;
    }
    const next = moveFocus(buttons.map((b) => ({ disabled: b.disabled })), at, e.key);
    if (next === null) return;
    e.preventDefault();
    buttons[next].focus();
  };
  const style = place ? { position: "fixed", left: `${place.left}px`, top: `${place.top}px`, width: `${place.width}px` } : { visibility: "hidden" };
  return (
    <div class="message-menu" ref={box} role="menu" aria-label={t.menuLabel} data-testid={page === "save" ? "save-reply-modal" : "message-menu"}
      data-page={page} style={style} onKeyDown={onKey}>
      {page === "main" ? items.map((it) => (
        <button type="button" role="menuitem" class="menu-item" data-testid={`menu-${it.id}`} disabled={it.disabled}
          aria-haspopup={it.id === "save-as" ? "true" : undefined} onClick={() => choose(it.id)}>{labels()[it.id]}</button>
      )) : (
        <>
          <button type="button" role="menuitem" class="menu-item" data-testid="menu-save-back" onClick={() => setPage("main")}>{t.back}</button>
          <p class="menu-title">{t.saveTitle}</p>
          <p class="muted small">{t.saveHint}</p>
          {SAVE_KINDS.map((k) => (
            <button type="button" role="menuitem" class="menu-item menu-save-kind" data-testid={`menu-save-${k}`}
              onClick={() => { close(); saveAs(m, k, note); }}>
              <span>{t.kinds[k]}</span><span class="muted small">{t.kindHints[k]}</span>
            </button>
          ))}
        </>
      )}
    </div>
  );
}

// Tab and Shift+Tab stay inside a sheet; Escape closes it.
function trapKeys(e, sheet, onClose) {
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    onClose();
    return;
  }
  if (e.key !== "Tab") return;
  const buttons = [...sheet.querySelectorAll("button:not([disabled]), input:not([disabled])")];
  if (!buttons.length) return;
  const at = buttons.indexOf(document.activeElement);
  e.preventDefault();
  buttons[(at + (e.shiftKey ? -1 : 1) + buttons.length) % buttons.length].focus();
}

export function MessageDetails({ store, note, modelName }) {
  const id = detailsId.value;
  const m = id ? store.visibleMessages.value.find((x) => x.id === id) : null;
  const sheet = useRef(null);
  const closeButton = useRef(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    setSaving(false);
    if (m) closeButton.current?.focus();
  }, [id]);
  if (!m) return null;
  const close = () => {
    detailsId.value = null;
    focusMessage(id);
  };
  const rows = detailRows(m, t, modelName);
  const items = itemsFor(m, store, { details: true });
  const choose = (item) => {
    if (item === "save-as") return setSaving(!saving);
    detailsId.value = null;
    if (item !== "report") focusMessage(id);
    runItem(item, m, store, note);
  };
  return (
    <div class="sheet-scrim" onClick={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div class="sheet message-details" role="dialog" aria-modal="true" aria-label={t.details} data-testid="message-details" ref={sheet}
        onKeyDown={(e) => trapKeys(e, sheet.current, close)}>
        <div class="sheet-grabber" aria-hidden="true" />
        <div class="sheet-head">
          <h2>{t.details}</h2>
          <button type="button" class="icon-btn" aria-label={t.close} title={t.close} onClick={close}>×</button>
        </div>
        {rows.length ? (
          <dl class="details-list" data-testid="details-list">
            {rows.map(([k, v]) => <div class="details-row"><dt>{k}</dt><dd dir="auto">{v}</dd></div>)}
          </dl>
        ) : <p class="muted" data-testid="details-empty">{t.nothingRecorded}</p>}
        <div class="details-actions">
          {items.map((it) => (
            <button type="button" class="btn btn-quiet btn-small" data-testid={`details-${it.id}`} disabled={it.disabled}
              aria-expanded={it.id === "save-as" ? (saving ? "true" : "false") : undefined} onClick={() => choose(it.id)}>{labels()[it.id]}</button>
          ))}
        </div>
        {saving ? (
          <div role="group" aria-label={t.saveFormat} class="details-save">
            {SAVE_KINDS.map((k) => (
              <button type="button" class="btn btn-quiet btn-small" data-testid={`details-save-${k}`}
                onClick={() => { close(); saveAs(m, k, note); }}>{k === "pdf" ? t.pdfShort : t.kinds[k]}</button>
            ))}
          </div>
        ) : null}
        <button type="button" class="btn btn-secondary" ref={closeButton} data-testid="details-close" onClick={close}>{t.close}</button>
      </div>
    </div>
  );
}

export function ReportSheet({ store, modelName }) {
  const id = reportId.value;
  const m = id ? store.visibleMessages.value.find((x) => x.id === id) : null;
  const sheet = useRef(null);
  const [category, setCategory] = useState("inaccurate");
  useEffect(() => {
    setCategory("inaccurate");
    if (m) sheet.current?.querySelector("input:checked")?.focus();
  }, [id]);
  if (!m) return null;
  const cancel = () => {
    reportId.value = null;
    focusMessage(id);
  };
  const send = () => {
    const model = refName(m.modelRef, modelName);
    feedbackHandoff.value = { line: reportLine(t.categories[category], model, t), task: "Something else" };
    menuState.value = null;
    reportId.value = null;
    navigate("settings", "feedback");
  };
  return (
    <div class="sheet-scrim" onClick={(e) => { if (e.target === e.currentTarget) cancel(); }}>
      <div class="sheet report-reply" role="dialog" aria-modal="true" aria-labelledby="report-title" data-testid="report-reply-modal" ref={sheet}
        onKeyDown={(e) => trapKeys(e, sheet.current, cancel)}>
        <div class="sheet-head">
          <h2 id="report-title">{t.report}</h2>
          <button type="button" class="icon-btn" aria-label={t.cancel} title={t.cancel} onClick={cancel}>×</button>
        </div>
        <p class="muted">{t.reportHint}</p>
        <div role="radiogroup" aria-labelledby="report-title" class="report-categories">
          {REPORT_CATEGORIES.map((c) => (
            <label class="report-category">
              <input type="radio" name="report-category" value={c} data-testid={`report-${c}`} checked={category === c}
                onChange={() => setCategory(c)} />
              {t.categories[c]}
            </label>
          ))}
        </div>
        <p class="muted small">{t.reportNote}</p>
        <div class="card-actions">
          <button type="button" class="btn btn-secondary" onClick={cancel}>{t.cancel}</button>
          <button type="button" class="btn btn-primary" data-testid="report-send" onClick={send}>{t.sendReport}</button>
        </div>
      </div>
    </div>
  );
}
