// The feedback note: a question, a task and an optional picture, kept as a
// draft while typed, previewed, then saved as a file in Downloads for the
// person to send themselves.
import { signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { helpAboutText } from "../strings/tables/help-about.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button, TextArea } from "../components/controls.jsx";
import { call, invoke } from "../ipc/client.js";
import { feedbackHandoff } from "../chat/menu-state.js";
import { TASKS, cutNote, pictureProblem, pictureProblemText, saveErrorText } from "./feedback-rules.js";
import { ltrIsolate } from "../strings/formats.js";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";

const KEEP_AFTER_MS = 300;
const PICKER_BUSY_MS = 1500;
const empty = { question: "", taskChoice: null, picture: null, pictureName: null };

// Module-level: a note being saved or just saved survives leaving the page.
export const note = signal({ step: "note", draft: empty, error: null });
let typedSinceOpen = false;
let lastTask = null;
let keepTimer = null;

function set(patch) {
  note.value = { ...note.peek(), ...patch };
}

function draftArgs(d) {
  return { question: d.question, taskChoice: d.taskChoice, screenshotPng: d.picture };
}

function keepSoon() {
  clearTimeout(keepTimer);
  keepTimer = setTimeout(() => {
    call("feedback_keep_draft", draftArgs(note.peek().draft)).catch(() => {});
  }, KEEP_AFTER_MS);
}

function change(patch) {
  typedSinceOpen = true;
  const draft = { ...note.peek().draft, ...patch };
  if ("taskChoice" in patch) lastTask = patch.taskChoice;
  set({ draft, error: null });
  keepSoon();
}

// Opening starts a fresh note, unless one is being saved or was just saved.
function open() {
  const step = note.peek().step;
  if (step === "saving" || step === "saved") return;
  typedSinceOpen = false;
  const handoff = feedbackHandoff.peek();
  if (handoff) {
    feedbackHandoff.value = null;
    note.value = { step: "note", draft: { ...empty, question: cutNote(handoff.line), taskChoice: handoff.task ?? null }, error: null };
    keepSoon();
    return;
  }
  note.value = { step: "note", draft: { ...empty, taskChoice: lastTask }, error: null };
  call("feedback_load_draft").then((d) => {
    if (!d || typedSinceOpen || note.peek().step !== "note") return;
    const picture = Array.isArray(d.screenshot_png) && d.screenshot_png.length ? d.screenshot_png : null;
    set({ draft: { question: cutNote(d.question ?? ""), taskChoice: d.task_choice ?? null, picture, pictureName: null } });
  }, () => {});
}

function restart() {
  clearTimeout(keepTimer);
  typedSinceOpen = false;
  note.value = { step: "note", draft: { ...empty, taskChoice: lastTask }, error: null };
}

async function downloads() {
  try {
    const path = await invoke("plugin:path|download_dir");
    return typeof path === "string" && path !== "" ? path : null;
  } catch {
    return null;
  }
}

async function review() {
  const t = helpAboutText;
  const { draft } = note.peek();
  if (draft.question.trim() === "") return set({ error: t.emptyNote });
  try {
    const answer = await call("feedback_save", { destination: (await downloads()) ?? "", ...draftArgs(draft), commit: false });
    set({ step: "review", preview: answer.preview ?? "", closing: answer.closing ?? "", error: null });
  } catch (error) {
    set({ error: saveErrorText(error, t) });
  }
}

// Without a Downloads folder the person picks one, as for an export.
async function chooseFolder() {
  let picked = null;
  try {
    picked = await invoke("plugin:dialog|open", { options: { directory: true, multiple: false, title: helpAboutText.chooseFolder } });
  } catch {
    picked = null;
  }
  const folder = Array.isArray(picked) ? picked[0] : picked;
  if (typeof folder === "string" && folder !== "") await save({ folder });
}

async function save({ anyway = false, folder: chosen = null } = {}) {
  const t = helpAboutText;
  const folder = anyway ? note.peek().destination : chosen ?? await downloads();
  if (!folder) return set({ error: t.noDownloads, noFolder: true });
  if (!anyway) {
    set({ checking: true, error: null });
    let synced = false;
    try {
      synced = (await call("memory_export_check_cloud_folder", { destination: folder })) === true;
    } catch {
      // A failed check just ends the checking.
    }
    set({ checking: false });
    if (synced) return set({ step: "cloud_warning", destination: folder });
  }
  set({ step: "saving", error: null, noFolder: false });
  try {
    const answer = await call("feedback_save", { destination: folder, ...draftArgs(note.peek().draft), commit: true });
    if (!answer?.saved_path) return set({ step: "review", error: t.noDownloads, noFolder: true });
    clearTimeout(keepTimer);
    note.value = { step: "saved", draft: empty, error: null, savedPath: answer.saved_path, pictureFile: answer.screenshot_file ?? null };
  } catch (error) {
    set({ step: "review", error: saveErrorText(error, t) });
  }
}

function PicturePicker({ draft }) {
  const t = helpAboutText;
  const input = useRef(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState(null);
  useEffect(() => {
    if (!busy) return undefined;
    const done = () => setBusy(false);
    const timer = setTimeout(done, PICKER_BUSY_MS);
    window.addEventListener("focus", done, { once: true });
    return () => { clearTimeout(timer); window.removeEventListener("focus", done); };
  }, [busy]);
  const picked = async (e) => {
    const file = e.currentTarget.files?.[0];
    e.currentTarget.value = "";
    setBusy(false);
    if (!file) return;
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch {
      return setProblem("unreadable");
    }
    const why = pictureProblem(bytes);
    setProblem(why);
    if (!why) change({ picture: Array.from(bytes), pictureName: file.name });
  };
  return (
    <div class="feedback-picture">
      <p class="setting-label">{t.picture}</p>
      <input ref={input} type="file" accept="image/png" hidden data-testid="feedback-picture-input" onChange={picked} />
      <div class="al-buttons">
        <Button small disabled={busy} data-testid="feedback-picture-choose" onClick={() => { setBusy(true); input.current?.click(); }}>{t.choosePicture}</Button>
        {draft.picture ? <Button small kind="quiet" data-testid="feedback-picture-discard" onClick={() => { setProblem(null); change({ picture: null, pictureName: null }); }}>{t.discardPicture}</Button> : null}
      </div>
      <p class="muted" data-testid="feedback-picture-state">{draft.picture ? draft.pictureName ?? t.pictureAttached : t.noFile}</p>
      {problem ? <p class="setting-error" role="alert" data-testid="feedback-picture-error">{pictureProblemText(problem, t)}</p> : null}
    </div>
  );
}

export function FeedbackNote() {
  const t = helpAboutText;
  // Before the form is painted: a note typed into the drawn box must not be
  // wiped by the fresh start of a later effect.
  useLayoutEffect(() => { open(); }, []);
  const reviewByPress = useAfterKeys(review);
  const n = note.value;
  const d = n.draft;
  const error = n.error ? <p class="setting-error" role="alert" data-testid="feedback-error">{n.error}</p> : null;

  if (n.step === "saved") {
    return (
      <div class="al-panel" data-testid="feedback-saved" role="status">
        <h2>{t.savedTitle}</h2>
        <p data-testid="feedback-saved-path">{fill(t.savedPath, { path: ltrIsolate(n.savedPath) })}</p>
        {n.pictureFile ? <p>{fill(t.savedPicture, { file: n.pictureFile })}</p> : null}
        <p>{t.sendYourself}</p>
        <Button kind="primary" onClick={restart}>{t.done}</Button>
      </div>
    );
  }
  if (n.step === "cloud_warning") {
    return (
      <div class="al-panel" data-testid="feedback-cloud-warning">
        <p role="alert">{fill(t.cloudWarning, { folder: ltrIsolate(n.destination), device: thisMachine() })}</p>
        <p class="muted">{t.cloudKnown}</p>
        <div class="al-buttons">
          <Button onClick={() => set({ step: "review" })}>{t.back}</Button>
          <Button kind="danger" onClick={() => save({ anyway: true })}>{t.saveAnyway}</Button>
        </div>
      </div>
    );
  }
  if (n.step === "review" || n.step === "saving") {
    const saving = n.step === "saving";
    return (
      <div class="al-panel" data-testid="feedback-review">
        <h2>{t.holdsTitle}</h2>
        <p>{t.holdsBody}</p>
        <details>
          <summary>{t.showIncluded}</summary>
          <pre class="dev-log" dir="auto" data-testid="feedback-preview">{n.preview}</pre>
        </details>
        <h3 class="settings-subhead">{t.noteAsTyped}</h3>
        <p dir="auto" class="feedback-note-text">{d.question}</p>
        {d.picture ? <p>{t.pictureNext}</p> : null}
        <p>{n.closing}</p>
        {error}
        <div role="status">{saving ? <p>{t.saving}</p> : n.checking ? <p>{t.checkingSync}</p> : null}</div>
        <div class="al-buttons">
          <Button kind="primary" disabled={saving || n.checking} data-testid="feedback-save" onClick={() => save()}>{t.saveIt}</Button>
          {n.noFolder ? <Button disabled={saving || n.checking} data-testid="feedback-choose-folder" onClick={chooseFolder}>{t.chooseFolder}</Button> : null}
          <Button disabled={saving} onClick={() => set({ step: "note", error: null })}>{t.goBack}</Button>
        </div>
      </div>
    );
  }
  const taskKeys = Object.keys(TASKS);
  return (
    <div class="al-panel feedback-form" data-testid="feedback-note">
      <div class="al-field">
        <label for="feedback-task">{t.taskLabel}</label>
        <select id="feedback-task" class="control" data-testid="feedback-task" value={d.taskChoice ?? ""}
          onChange={(e) => change({ taskChoice: e.currentTarget.value || null })}>
          <option value="">{t.taskNone}</option>
          {taskKeys.map((k) => <option key={k} value={TASKS[k]}>{t.tasks[k]}</option>)}
        </select>
      </div>
      <div class="al-field">
        <label for="feedback-question">{t.questionLabel}</label>
        <TextArea id="feedback-question" data-testid="feedback-draft" dir="auto" rows={6} placeholder={t.questionPlaceholder}
          data-task={d.taskChoice ?? ""} value={d.question}
          onInput={(e) => {
            const cut = cutNote(e.currentTarget.value);
            if (cut !== e.currentTarget.value) e.currentTarget.value = cut;
            change({ question: cut });
          }} />
      </div>
      <PicturePicker draft={d} />
      <p class="muted">{t.countsNote}</p>
      <p class="muted">{t.chatsNote}</p>
      {error}
      <div class="al-buttons">
        <Button kind="primary" data-testid="feedback-review-open" onClick={reviewByPress} onMouseDown={keepTypingFocus}>{t.reviewFile}</Button>
        <Button onClick={() => { call("feedback_discard_draft").catch(() => {}); restart(); }}>{t.cancel}</Button>
      </div>
    </div>
  );
}
