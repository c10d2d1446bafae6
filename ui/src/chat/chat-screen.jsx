// The chat screen: opens the thread the address names, and stacks the
// error banner, the temporary-chat banner, the empty state or the message
// list, the no-model note and the composer.
import { useEffect, useState, useRef } from "preact/hooks";
import { chatText as t } from "../strings/tables/chat.js";
import { modelsText as mt } from "../strings/tables/models.js";
import { chatBarText } from "../strings/tables/chat-bar.js";
import { modelNameOf as nameOfModel } from "./model-options.js";
import { fill } from "../strings/language.js";
import { KEYS, write, remove } from "../state/storage.js";
import { overlay } from "../components/focus.js";
import { storageSentence } from "./reply.js";
import { chatStore, threadStore, compareStore, endTemporaryChat, heatNotice } from "./chat-app.js";
import { lighterModel, useLighterModel } from "./heat-notice.js";
import { MessageList } from "./message-list.jsx";
import { PassageViewer } from "./document-sources.jsx";
import { CommitmentNotice } from "./proposal-cards.jsx";
import { Composer } from "./composer.jsx";
import { AgentPanel } from "../agent/agent-panel.jsx";
import { DeepResearchPanel } from "../agent/deep-research-panel.jsx";
import { ChatBar } from "./chat-bar.jsx";
import { WorkingLine } from "../character/working-line.jsx";
import { Character } from "../character/character.jsx";
import { characterStore } from "../character/character-store.js";
import { onboardingStore } from "../onboarding/stores.js";
import { downloadStore, networkTries, networkTryText, setupStatus } from "../models/download-store.js";
import { linkStore } from "../link/link-app.js";
import { appClient } from "../ipc/client.js";
import { readHardwareOnce } from "./telemetry-hud.jsx";
import { telemetryHud } from "../state/prefs.js";
import "./chat.css";

function useRouteThread(store, param) {
  useEffect(() => {
    const temporary = store.temporary.peek();
    let id = param ?? null;
    if (temporary) {
      if (id === null || id === temporary.threadId) id = temporary.threadId ?? null;
      else endTemporaryChat();
    }
    else if (id === null) id = store.openThreadId.peek();
    store.openThread(id);
    if (store.temporary.peek()) remove(KEYS.lastThread);
    else if (id) write(KEYS.lastThread, id);
  }, [param]);
}

const SETUP_TEXT = {
  offline: "setupOffline", no_connection: "setupNoConnection", no_network: "setupNoNetwork", no_start: "setupNoStart", wifi: "setupWifi",
};

// The setup download's state in words, or null while nothing is on its way.
function setupLine(status) {
  if (!status) return null;
  if (status.status === "downloading") {
    if (status.verifying) return mt.setupVerifying;
    return fill(status.paused ? mt.setupPaused : mt.setupDownloading, { pct: status.percent });
  }
  if (status.status === "stopped") return status.reason === "disk" ? mt.setupStoppedDisk : status.reason === "check" ? mt.setupStoppedCheck : mt.setupStopped;
  return mt[SETUP_TEXT[status.status]] ?? null;
}

function SetupCard({ inThread = false }) {
  const record = onboardingStore().setupRecord();
  const status = setupStatus(record, typeof navigator === "undefined" || navigator.onLine !== false);
  // The core tries a download lost to the network again as the network comes
  // back: the card says which try comes next, or that it stopped trying.
  const tryLine = networkTryText(record, mt);
  const ranOut = !!networkTries(record)?.ranOut;
  // "Waiting for a connection" says no more than the try line.
  const line = status?.status === "offline" && tryLine ? null : setupLine(status);
  return (
    <div class="setup-card" data-testid={inThread ? "chat-no-model-thread" : "chat-no-model"} data-status={status?.status ?? "none"} tabIndex={-1}>
      <p><strong>{t.noModelTitle}</strong></p>
      {line || tryLine ? <p role="status" data-testid="setup-status">{line}{line && tryLine ? <br /> : null}{tryLine}</p>
        : <p>{fill(t.noModelBody, { thisDevice: t.thisDevice })}</p>}
      {ranOut ? (
        <button type="button" class="btn btn-secondary btn-small" data-testid="setup-try-again"
          onClick={() => downloadStore().act("downloads_resume", record.modelId, { id: record.id })}>{mt.networkTryAgain}</button>
      ) : null}
      <a class="btn btn-primary btn-small" href="#/models">{t.getModel}</a>
    </div>
  );
}

function modelNameOf(store) {
  return (id) => nameOfModel(id, [store.usableModels.peek(), store.installedModels.peek()], chatBarText);
}

function HeatLine({ store }) {
  const heat = heatNotice();
  const notice = heat.notice.value;
  if (!notice) return null;
  const lighter = notice.kind === "critical" ? lighterModel(store.installedModels.value, store.selectedModelKey.value) : null;
  return (
    <div class="chat-banner" role="status" aria-live="polite" data-testid="heat-notice" data-kind={notice.kind}>
      <span>{notice.kind === "critical" && notice.paused ? t.heatPaused : t.heatHot}</span>
      {lighter ? (
        <button type="button" class="btn btn-secondary" data-testid="heat-use-lighter"
          onClick={() => useLighterModel(heat, store, lighter)}>{fill(t.heatUse, { name: nameOfModel(lighter.id, [store.installedModels.value], chatBarText) })}</button>
      ) : null}
      <button type="button" class="btn btn-quiet" onClick={() => heat.dismiss()}>{t.heatDismiss}</button>
    </div>
  );
}

// The character greets an empty chat, smaller as a head, not at all when off.
function EmptyCharacter() {
  const bot = characterStore();
  const style = bot.style.value;
  if (style === "off") return null;
  return (
    <Character character={bot.character.value} styleMode={style} pose="idle" size={style === "head" ? 48 : 88}
      customPhotoUrl={bot.customPhotoUrl.value} displayName={bot.name()} testId="chat-empty-bot" />
  );
}

export function ChatScreen({ param }) {
  const store = chatStore();
  const [copyNote, setCopyNote] = useState("");
  const copyTimer = useRef(0);
  useRouteThread(store, param);

  useEffect(() => {
    store.refreshModelsAndAssistants();
    store.watchBackgroundReplies();
    // The paired devices name who answered; read once per window.
    const link = linkStore();
    if (link.status.peek() === null) link.read();
    const stopHeat = heatNotice().watch();
    const threads = threadStore();
    if (!threads.threadsLoaded.peek()) threads.refreshThreads();
    const onKey = (e) => {
      if (e.key !== "Escape" || e.defaultPrevented || overlay.peek() !== "none") return;
      const r = store.activeReply.peek();
      const c = store.comparison.peek();
      if (c && c.threadId === store.openThreadId.peek()) {
        // A comparison: Escape stops its answers, then closes it.
        if (!c.left.stream.closed.peek() || !c.right.stream.closed.peek()) compareStore().stopCompare();
        else compareStore().closeCompare();
        e.preventDefault();
      } else if (r && !r.stream.closed.peek()) {
        store.stopReply();
        e.preventDefault();
      } else if (store.editTarget.peek()) {
        store.cancelEditing();
        e.preventDefault();
      }
    };
    window.addEventListener("keydown", onKey);
    const onModelsChanged = () => store.refreshModelsAndAssistants();
    window.addEventListener("tolvar:models-changed", onModelsChanged);
    return () => {
      stopHeat();
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("tolvar:models-changed", onModelsChanged);
      clearTimeout(copyTimer.current);
    };
  }, []);

  const onCopied = (note) => {
    setCopyNote(note);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopyNote(""), 3000);
  };

  const notice = store.chatNotice.value;
  const temporary = store.temporary.value;
  const visible = store.visibleMessages.value;
  const record = store.activeReply.value;
  const streamingHere = !!record && record.threadId === store.openThreadId.value;
  const otherRunning = !!record && !record.stream.closed.value && record.threadId !== store.openThreadId.value;
  const empty = visible.length === 0 && !streamingHere && !store.messagesLoading.value;
  const noModel = store.noModelHere.value;
  const engine = store.engine.value;
  // The details need the usable memory: read once, when they are on.
  if (telemetryHud.value) readHardwareOnce(appClient.call);

  return (
    <section class="screen chat-screen" data-testid="screen-chat" data-param={param ?? ""}>
      <ChatBar store={store} />
      {engine?.type === "ready" && engine.memoryTight ? <p class="muted chat-line">{t.memoryTightLine}</p> : null}
      {notice ? (
        <div class="chat-banner" role="alert" data-testid="chat-notice">
          <span>{notice}</span>
          {notice === storageSentence() ? <a href="#/settings/about">{t.storageLink}</a> : null}
        </div>
      ) : null}
      {temporary ? (
        <div class="temporary-banner" data-testid="temporary-banner">
          <p><strong>{t.tempTitle}</strong>{otherRunning ? <span class="badge"> {t.tempParallel}</span> : null}</p>
          <p class="muted">{t.tempBody}</p>
        </div>
      ) : null}
      {empty ? (
        <div class="chat-empty" data-testid="chat-empty" onClick={() => document.getElementById("composer-message")?.focus()}>
          {!temporary ? <EmptyCharacter /> : null}
          <h2>{t.emptyTitle}</h2>
          {temporary ? <p class="muted">{t.emptyTemporary}</p> : null}
          {noModel ? <SetupCard /> : null}
        </div>
      ) : (
        <>
          <MessageList store={store} modelName={modelNameOf(store)} onCopied={onCopied} copyNote={copyNote} />
          <CommitmentNotice memory={store.memory} />
        </>
      )}
      <PassageViewer viewer={store.passages} />
      <AgentPanel store={store} />
      <DeepResearchPanel research={store.research} />
      <HeatLine store={store} />
      <WorkingLine store={store} suppressed={characterStore().style.value !== "off"} />
      {!empty && noModel ? (
        <p class="muted chat-line" data-testid="chat-no-model-line">
          {t.noModelLineBefore}<a href="#/models">{t.openModels}</a>{t.noModelLineAfter}
        </p>
      ) : null}
      <Composer store={store} />
    </section>
  );
}
