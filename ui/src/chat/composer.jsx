// The composer: the message field, the send slot ("Send" or "Stop
// generating"), the editing banner and the notices about what cannot be
// sent. Each thread keeps its unsent text while the window lives.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useSignalEffect } from "@preact/signals";
import { chatText as t } from "../strings/tables/chat.js";
import { chatSettingsText } from "../strings/tables/chat-settings.js";
import { settingsStore } from "../state/settings.js";
import { submitComposer, composerStatus } from "./composer-send.js";
import { keepTypingFocus, useSubmitAfterKeys } from "./key-settle.js";
import { PresetChip } from "./preset-picker.jsx";
import { presetOptions } from "./presets.js";
import { ModelPill } from "./model-pill.jsx";
import { CompareBar } from "./compare-bar.jsx";
import { compareStore } from "./chat-app.js";
import { PlusMenu, AttachTray } from "./plus-menu.jsx";
import { FileChips, BlindPictures, TooManyPictures, PageChips, ToolsFolder, ContextNotice } from "./composer-chips.jsx";
import { MoreOptions, composerNote } from "./more-options.jsx";
import { fillComposer } from "./follow-ups.js";
import { pickedPath } from "./composer-items.js";
import { PromptPicker, PICKER_ID, pickerKey, pickerOptions } from "../prompts/prompt-picker.jsx";
import { PictureDialog } from "../images/picture-card.jsx";
import { slashQuery } from "../prompts/prompt-rules.js";
import { isRemoteKey } from "./reply.js";
import { AgentToggle } from "../agent/agent-panel.jsx";
import { agentIssue, issueText } from "../agent/agent-store.js";
import { agentText } from "../strings/tables/agent.js";
import { voiceText } from "../strings/tables/voice.js";
import { invoke } from "../ipc/client.js";
import { dictation } from "../voice/dictation.js";
import { MicButton, micShown } from "../voice/mic-button.jsx";
import { readAloud } from "../voice/voice-app.js";
import { DictationBar } from "../voice/dictation-bar.jsx";
import { createComposerDictation } from "../voice/composer-dictation.js";
import { createRecording } from "../voice/recording.js";
import { RecordingChip } from "../voice/recording-chip.jsx";
import { insertAtCaret } from "../voice/speech-text.js";
import { RimWalker } from "../character/rim-walker.jsx";
import { Later } from "../shell/later.jsx";
import { gatesPassed } from "../onboarding/stores.js";

const drafts = new Map();
const MAX_FIELD = 220;
// How long the send slot keeps Send after a reply ends while no pointer rests on it.
const SLOT_HOLD_MS = 800;

const touchScreen = () => {
  try {
    return window.matchMedia("(hover: none), (pointer: coarse)").matches;
  } catch {
    return false;
  }
};

export function Composer({ store }) {
  const field = useRef(null);
  const plus = useRef(null);
  const [tray, setTray] = useState(false);
  const [more, setMore] = useState(false);
  const [dropping, setDropping] = useState(false);
  const [attachError, setAttachError] = useState("");
  const [pickerOpen, setPickerOpen] = useState(true);
  const [pickerActive, setPickerActive] = useState(0);
  const [library, setLibrary] = useState(false);
  const textRef = useRef("");
  const cleared = useRef(false);
  // The Enter that came after a pointer press on Send, which the send of
  // what came before it has taken: it sends nothing again.
  const enterAfter = useRef(null);
  const threadRef = useRef(store.openThreadId.peek());
  const [text, setTextState] = useState(() => drafts.get(store.openThreadId.peek() ?? "") ?? "");
  textRef.current = text;
  const setText = (value) => {
    textRef.current = value;
    setTextState(value);
  };
  // Dictated words and transcribed recordings come in through here.
  const dictating = useRef(null);
  const micOwner = useRef(null);
  const recording = useRef(null);
  const [micLines, setMicLines] = useState(null);
  const [liveOpen, setLiveOpen] = useState(false);
  const slotHeld = useRef(false);
  const pointerOver = useRef(false);
  const [, setSlotTurn] = useState(0);
  const releaseSlot = () => {
    if (!slotHeld.current) return;
    slotHeld.current = false;
    setSlotTurn((n) => n + 1);
  };
  if (!dictating.current) {
    const putCaret = (caret) => requestAnimationFrame(() => {
      const el = field.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(caret, caret);
    });
    const port = {
      text: () => textRef.current,
      selection: () => (field.current ? { start: field.current.selectionStart, end: field.current.selectionEnd } : null),
      change: (value, caret) => {
        setText(value);
        store.scheduleContextUsage(value);
        if (caret !== null && caret !== undefined) putCaret(caret);
      },
    };
    micOwner.current = {};
    dictating.current = createComposerDictation(dictation(), port, micOwner.current);
    recording.current = createRecording({ call: (c, a) => invoke(c, a) }, {
      insert: (words) => {
        const sel = port.selection();
        const r = insertAtCaret(textRef.current, words, sel?.start, sel?.end);
        port.change(r.text, r.caret);
      },
      canOffer: async () => {
        const d = dictation();
        if (!d.status.peek() && !d.statusError.peek() && !d.absent.peek()) await d.loadStatus();
        return !d.absent.peek();
      },
    });
  }
  useEffect(() => () => {
    dictating.current.dispose();
    recording.current.clear();
  }, []);
  const micPhase = dictation().phase.value;
  const listening = micPhase === "listening" && dictation().owner === micOwner.current;
  const writingOut = micPhase === "transcribing" && dictation().owner === micOwner.current;
  const openId = store.openThreadId.value;
  const record = store.activeReply.value;
  const compare = compareStore();
  const comparison = store.comparison.value;
  const comparing = !!comparison && comparison.threadId === openId
    && (!comparison.left.stream.closed.value || !comparison.right.stream.closed.value);
  const runningHere = comparing || (!!record && !record.stream.closed.value && record.threadId === openId);
  const editing = store.editTarget.value;
  const status = composerStatus.value;
  const noModel = store.noModelHere.value;

  // A change of thread keeps each thread's draft; creating the thread of
  // the message being sent keeps the text. The swap happens as the thread is
  // drawn: a key typed before a later effect would go to the old draft.
  useLayoutEffect(() => {
    const before = threadRef.current;
    threadRef.current = openId;
    if (before === openId) return;
    if (before === null && openId !== null && store.messages.peek().some((m) => m.id.startsWith("pending-"))) return;
    const old = dictating.current.leaveThread() ?? textRef.current;
    recording.current.clear();
    if (old) drafts.set(before ?? "", old);
    else drafts.delete(before ?? "");
    setText(drafts.get(openId ?? "") ?? "");
    composerStatus.value = null;
  }, [openId]);
  useEffect(() => () => {
    const value = textRef.current;
    if (value) drafts.set(threadRef.current ?? "", value);
  }, []);

  // Text that a send gave back returns to the field.
  useSignalEffect(() => {
    const back = store.returnedDraft.value;
    if (!back) return;
    store.takeReturnedDraft();
    const now = textRef.current;
    if (now === back.text) return;
    if (back.threadId === store.openThreadId.peek() || !now) setText(now ? `${back.text}\n${now}` : back.text);
  });
  // A follow-up chip's question: after what is typed, with a space to go on.
  useSignalEffect(() => {
    const fill = fillComposer.value;
    if (!fill) return;
    fillComposer.value = null;
    const now = textRef.current;
    let next = now ? `${now}\n${fill.text}` : fill.text;
    if (fill.trailingSpace && !/\s$/.test(next)) next += " ";
    setText(next);
    requestAnimationFrame(() => {
      const el = field.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange?.(next.length, next.length);
    });
  });
  useSignalEffect(() => {
    const target = store.editTarget.value;
    if (!target) return;
    setText(target.text);
    requestAnimationFrame(() => field.current?.focus());
  });

  // The field grows with its text. Typing on at the end only ever grows it,
  // so the height is reset (a second layout) only when text went; the page's
  // own variable is written only when the height really changed.
  const sized = useRef({ length: 0, lines: 0, form: -1 });
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    const last = sized.current;
    const lines = text.split("\n").length;
    if (text.length < last.length || lines < last.lines || !text) el.style.height = "auto";
    last.length = text.length;
    last.lines = lines;
    const height = `${Math.min(MAX_FIELD, el.scrollHeight)}px`;
    if (el.style.height !== height) el.style.height = height;
    const form = Math.round(el.closest("form")?.offsetHeight ?? 0);
    if (form !== last.form) {
      last.form = form;
      document.documentElement.style.setProperty("--composer-h", `${form}px`);
    }
  }, [text]);
  useEffect(() => {
    // Behind the terms or the first run the gates' own focus stands; the
    // composer is focused once they have gone.
    if (!touchScreen() && gatesPassed()) field.current?.focus();
    return () => document.documentElement.style.removeProperty("--composer-h");
  }, []);

  // "Photo added" goes after 4 s.
  const photoAdded = store.photoAddedNotice.value;
  useEffect(() => {
    if (!photoAdded) return undefined;
    const timer = setTimeout(() => { store.photoAddedNotice.value = null; }, 4000);
    return () => clearTimeout(timer);
  }, [photoAdded]);

  // "/" and a query open the quick prompt list.
  const query = editing ? null : slashQuery(text);
  const options = query !== null && pickerOpen && !library ? pickerOptions(query) : null;
  useEffect(() => {
    if (!options) return undefined;
    const outside = (e) => { if (!field.current?.closest("form")?.contains(e.target)) setPickerOpen(false); };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [!!options]);
  const takePrompt = (p) => {
    const value = `${p.text}\n\n`;
    setText(value);
    setPickerOpen(false);
    store.scheduleContextUsage(value);
    requestAnimationFrame(() => {
      const el = field.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(value.length, value.length);
    });
  };
  const choose = (o) => {
    if (o.manage) {
      setPickerOpen(false);
      setLibrary(true);
    } else takePrompt(o);
  };

  const send = async () => {
    // Keyboard focus on the slot would otherwise fall to the page when Stop takes Send's place.
    if (document.activeElement?.closest?.(".send-slot")) field.current?.focus();
    const value = await dictating.current.beforeSend();
    if (compare.on.peek() && !editing) {
      if (!value.trim() || store.busy.peek()) return;
      setText("");
      if (!(await compare.sendCompare(value))) setText(value);
      return;
    }
    if (store.research.state.peek().phase === "armed" && !editing) {
      if (!value.trim() || store.busy.peek()) return;
      setText("");
      if (!(await store.research.plan(value))) setText(value);
      return;
    }
    const outcome = await submitComposer(store, value, { setText, editing: editing?.id ?? null, options: presetOptions() });
    // Nothing went: the text comes back before the keys typed after the press.
    if (outcome === "kept" && cleared.current && value) setText(value + textRef.current);
    cleared.current = false;
    if (outcome === "kept" && composerStatus.peek() === "no-model") document.querySelector("[data-testid=chat-no-model]")?.focus();
  };
  // A key pressed after the click that sends what came before it starts
  // the next text in an empty field (the send empties it).
  const startNext = (e) => {
    if (e.target !== field.current) return;
    e.target.value = "";
    cleared.current = true;
    if (e.key === "Enter") enterAfter.current = e;
  };
  const nothing = text.trim() === "" && store.composerAttachments.value.length === 0;
  // With nothing to send, as last drawn once the keys are in, a press does
  // nothing: an edit emptied by mistake stays open.
  const sending = useSubmitAfterKeys(send, { dimmed: nothing, later: startNext });
  const onKeyDown = (e) => {
    if (enterAfter.current === e) {
      enterAfter.current = null;
      e.preventDefault();
      return;
    }
    if (e.isComposing) return;
    if (options) {
      const active = Math.min(pickerActive, options.length - 1);
      const key = pickerKey(e, options.length, active);
      if (key) {
        e.preventDefault();
        e.stopPropagation();
        if (key.act === "move") setPickerActive(key.index);
        else if (key.act === "choose") choose(options[active]);
        else setPickerOpen(false);
        return;
      }
    }
    if (e.key === "Enter") {
      const mod = e.ctrlKey || e.metaKey;
      const sendKey = touchScreen() ? "modEnter" : settingsStore().settings.value?.sendKey ?? "enter";
      if (mod || (!e.shiftKey && sendKey === "enter")) {
        // In order behind the keys before it, it sends what they typed, even
        // while a press on Send made after it waits for them.
        e.preventDefault();
        if (textRef.current.trim() !== "" || store.composerAttachments.peek().length > 0) send();
      }
      return;
    }
    if (e.key === "ArrowUp" && !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey && textRef.current === "" && !store.busy.peek()) {
      if (store.editLastQuestion()) e.preventDefault();
    }
  };
  const onInput = (e) => {
    setText(e.currentTarget.value);
    dictating.current.typed();
    setPickerOpen(true);
    setPickerActive(0);
    composerStatus.value = null;
    composerNote.value = "";
    store.scheduleContextUsage(e.currentTarget.value);
  };
  const stop = () => {
    if (comparing) {
      compare.stopCompare();
      return;
    }
    const active = store.activeReply.peek();
    const wasFirst = active && store.messages.peek().every((m) => m.id.startsWith("pending-"));
    const sentText = active?.text;
    store.stopReply();
    if (wasFirst && sentText && !textRef.current) setText(sentText);
  };
  const paste = (clip) => {
    const now = textRef.current;
    const next = now ? `${now}\n${clip}` : clip;
    setText(next);
    store.scheduleContextUsage(next);
    field.current?.focus();
  };
  const dropped = async (e) => {
    e.preventDefault();
    setDropping(false);
    const list = String(e.dataTransfer?.getData("text/uri-list") ?? "").split(/\r?\n/).filter((l) => l && !l.startsWith("#"));
    for (const one of list) {
      const path = pickedPath(one);
      if (!path) continue;
      const done = await store.attachFile(path);
      if (!done.ok && done.error) setAttachError(done.error);
    }
    store.scheduleContextUsage(textRef.current);
  };
  const otherRunning = !!record && !record.stream.closed.value && record.threadId !== openId;
  const label = editing ? t.saveVersion : t.send;
  const speech = dictation();
  const engineType = store.engine.value?.type;
  // Live conversation needs a speech model in place: without one it would open only to say so.
  const liveOffered = nothing && !editing && !compare.on.value && micPhase === "idle" && !noModel && micShown(speech)
    && !!speech.status.value?.installed && engineType !== "failed" && engineType !== "starting";
  // When a reply ends the slot under a pressing pointer would turn from Stop
  // into Live conversation: it stays a plain Send until the pointer leaves.
  if (runningHere) slotHeld.current = true;
  const showLive = liveOffered && !slotHeld.current;
  useEffect(() => {
    if (runningHere || !slotHeld.current) return undefined;
    const id = setTimeout(() => { if (!pointerOver.current) releaseSlot(); }, SLOT_HOLD_MS);
    return () => clearTimeout(id);
  }, [runningHere]);

  // A press between the controls (or on a control that cannot act) goes to
  // the field, or leaves the focus where it was: keys typed after it are
  // never lost on the page.
  const pressBox = (e) => {
    if (e.button !== 0) return;
    const hit = e.target;
    const around = hit === e.currentTarget || hit.matches?.(".composer-controls, .composer-controls-end, .send-slot")
      || !!hit.closest?.(".send-slot-sizer");
    if (!around) return;
    e.preventDefault();
    const el = field.current;
    if (el && !el.disabled) el.focus();
  };

  return (
    <>
    <form class={dropping ? "composer composer-drop" : "composer"} data-testid="composer" onSubmit={sending.submit}
      onDragOver={(e) => { e.preventDefault(); if (!dropping) setDropping(true); }} onDragLeave={() => setDropping(false)} onDrop={dropped}>
      {editing ? (
        <div class="composer-banner" role="status">
          {t.editing}
          <button type="button" class="btn btn-quiet btn-small" data-testid="composer-edit-cancel" onClick={() => { store.cancelEditing(); setText(""); }}>{t.cancel}</button>
        </div>
      ) : null}
      {status === "other-chat" && otherRunning ? (
        <div class="composer-banner" role="status" data-testid="other-chat-banner">
          {t.otherChat}
          <button type="button" class="btn btn-quiet btn-small" onClick={() => { store.stopReply(); composerStatus.value = null; }}>{t.stopThat}</button>
        </div>
      ) : null}
      {!editing ? <CompareBar store={store} /> : null}
      <FileChips store={store} plus={plus} />
      {!editing ? <BlindPictures store={store} /> : null}
      {!editing ? <TooManyPictures store={store} /> : null}
      <PageChips store={store} plus={plus} />
      {tray ? <AttachTray store={store} plus={plus} onClose={() => setTray(false)} onPaste={paste} /> : null}
      <ToolsFolder store={store} />
      {store.attachNotice.value ? (
        <p class="composer-status field-error" role="alert" data-testid="photo-problem">{store.attachNotice.value}
          <button type="button" class="btn btn-quiet btn-small" onClick={() => { store.attachNotice.value = null; plus.current?.focus(); }}>{chatSettingsText.composer.ok}</button>
        </p>
      ) : null}
      {photoAdded ? <p class="composer-status muted small" role="status" data-testid="photo-added">{photoAdded}</p> : null}
      {attachError ? (
        <p class="composer-status field-error" role="alert" data-testid="attach-error">{attachError}
          <button type="button" class="btn btn-quiet btn-small" onClick={() => { setAttachError(""); plus.current?.focus(); }}>{chatSettingsText.composer.ok}</button>
        </p>
      ) : null}
      {/* The notice holds only while it is true: a model that arrives ends it. */}
      {status === "no-model" && noModel ? <p class="composer-status" role="status" data-testid="composer-no-model">{t.noModelStatus}</p> : null}
      {store.research.state.value.phase === "armed" ? (
        <button type="button" class="btn btn-quiet btn-small" aria-pressed="true" data-testid="deep-research-toggle"
          onClick={() => store.research.toggle()}>{agentText.researchTitle}</button>
      ) : null}
      <RecordingChip recording={recording.current} plus={plus} />
      <ContextNotice store={store} />
      <p class="composer-status muted small" role="status" data-testid="composer-note">{composerNote.value}</p>
      <div class="composer-status composer-mic-lines" ref={(el) => { if (el !== micLines) setMicLines(el); }} />
      <div class="composer-box" onMouseDown={pressBox}>
        <RimWalker store={store} running={runningHere} dictating={listening} writingOut={writingOut}
          remote={isRemoteKey(store.selectedModelKey.value)} />
        {options ? <PromptPicker query={query} options={options} active={pickerActive} onChoose={choose} /> : null}
        <textarea id="composer-message" ref={field} class="composer-field" aria-label={t.message} rows={1} dir="auto"
          role="combobox" aria-controls={PICKER_ID} aria-expanded={options ? "true" : "false"} aria-autocomplete="list"
          aria-activedescendant={options ? `${PICKER_ID}-${Math.min(pickerActive, options.length - 1)}` : undefined}
          placeholder={editing ? t.editPlaceholder : t.placeholder} value={text} onInput={onInput} onKeyDown={onKeyDown} />
        <div class="composer-controls" onPointerEnter={() => { pointerOver.current = true; }}
          onPointerLeave={() => { pointerOver.current = false; releaseSlot(); }}>
          {listening ? <DictationBar field={field} onSend={send} sendLabel={label} sendDisabled={noModel} /> : null}
          {!listening ? (
            <>
              <PlusMenu store={store} editing={!!editing} plus={plus} trayOpen={tray} onTray={() => setTray(!tray)} onMore={() => setMore(true)}
                onRecording={() => recording.current.pick((options) => invoke("plugin:dialog|open", { options }),
                  { filterName: voiceText.recordingsFilter, phoneNotice: () => { store.attachNotice.value = voiceText.phoneFile; } })} />
              {/* An edit takes neither, but they keep their room while one is
                  written, so the model pill beside them stays where it was. */}
              <span class={editing ? "composer-send-options is-held" : "composer-send-options"} data-testid="composer-send-options">
                <PresetChip />
                <AgentToggle store={store} issue={agentIssueText(store)} />
              </span>
              {/* Last of its group: its words change with loads and downloads, and only the free room takes that. */}
              <ModelPill store={store} />
            </>
          ) : null}
          <span class="composer-controls-end">
            <MicButton portal={micLines} inPill owner={micOwner.current} />
            {/* One slot for Send, Stop and Live conversation, as wide as the
                widest of them in every state (kept empty while the dictation
                bar sends), so nothing beside it moves when its meaning changes.
                Its buttons carry their words and no tooltip: the desktop keeps
                a shown tooltip until the pointer moves, so it would go on
                naming what the slot was a moment ago. */}
            <span class="send-slot" data-testid="composer-send-slot" title={!listening && !runningHere && !showLive && noModel ? t.getModelTip : undefined}
              onClick={() => { if (!listening && !runningHere && !showLive && noModel && !nothing) composerStatus.value = "no-model"; }}>
              <span class="send-slot-sizer" aria-hidden="true">
                {[t.send, t.saveVersion, t.stop, voiceText.live.title].map((words) => <span class="btn btn-primary" key={words}>{words}</span>)}
              </span>
              {listening ? null : !runningHere && showLive ? (
                <button type="button" key="live" class="btn btn-primary" data-testid="live-button" aria-label={voiceText.live.title}
                  onClick={() => { readAloud().stop(); setLiveOpen(true); }}>{voiceText.live.title}</button>
              ) : runningHere ? (
                <button type="button" key="stop" class="btn btn-primary" data-testid="composer-stop" aria-label={t.stop} onClick={stop}
                  onMouseDown={keepTypingFocus}>{t.stop}</button>
              ) : (
                <button type="submit" key="send" class="btn btn-primary" data-testid="composer-send" aria-label={label}
                  disabled={noModel || !!store.summarising.value} {...sending.press}>{label}</button>
              )}
            </span>
          </span>
        </div>
      </div>
      {more ? <MoreOptions store={store} editing={!!editing} onClose={() => { setMore(false); plus.current?.focus(); }} /> : null}
    </form>
    <PictureDialog />
    {liveOpen ? <Later name="LiveView" wanted field={field} onClose={() => setLiveOpen(false)} /> : null}
    {library ? <Later name="PromptLibrary" wanted onUse={takePrompt} onClose={() => { setLibrary(false); field.current?.focus(); }} /> : null}
    </>
  );
}

// Why the current model cannot run agent mode, as the switch's tip; none when it can.
function agentIssueText(store) {
  const key = store.selectedModelKey.value;
  const issue = agentIssue(key, store.installedModels.value, isRemoteKey(key));
  return issue ? issueText(issue, agentText) : null;
}
