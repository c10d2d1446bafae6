// The chat bar over the conversation on the desktop layouts: the sidebar
// button while the rail is folded, the chat's title, new and temporary
// chat, the details toggle and, below, the engine line.
import { OwnText } from "../components/own-text.jsx";
import { chatBarText as t } from "../strings/tables/chat-bar.js";
import { layout, railCollapsed, detailsSuppressed } from "../state/layout.js";
import { detailsOpen, toggleDetails, panelContent } from "../shell/frames.jsx";
import { startNewChat, startTemporaryChat } from "../shell/new-chat.js";
import { threadStore } from "./chat-app.js";
import { chatTitle } from "./chat-title.js";
import { EngineLine } from "./engine-line.jsx";
import { useEffect, useRef, useState } from "preact/hooks";
import { chatSettingsText as st } from "../strings/tables/chat-settings.js";
import { ChatSettings } from "./chat-settings.jsx";
import { chatSettingsRequest, hasOwnSettings } from "./chat-settings.js";
import { ChatOptions } from "./chat-options.jsx";
import { focusWhenFree } from "../components/focus.js";

export function ChatBar({ store }) {
  const { chrome } = layout.value;
  const asked = chatSettingsRequest.value;
  if (chrome === "tabs") return <EngineLine store={store} />;
  const temporary = !!store.temporary.value;
  const id = store.openThreadId.value;
  // The open chat may be outside the list shown (the archive is shown, or
  // it is on a page not read yet): its last known record names it then.
  const threads = threadStore().threads.value;
  const thread = id ? threads.find((x) => x.id === id) ?? threadStore().knownThread(id) : null;
  const title = chatTitle({ temporary, title: thread?.title }, t);
  const withDetails = chrome === "rail" && panelContent.has("chat") && !detailsSuppressed.value;
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [notice, setNotice] = useState("");
  const toggle = useRef(null);
  const changed = hasOwnSettings(id ? thread?.params : store.pendingParams.value);
  const seen = useRef(asked);
  useEffect(() => {
    if (asked === seen.current) return;
    seen.current = asked;
    setSettingsOpen(true);
  }, [asked]);
  const closeSettings = () => {
    setSettingsOpen(false);
    toggle.current?.focus();
  };
  return (
    <>
      <header class="chat-bar" data-testid="chat-bar">
        {chrome === "rail" && railCollapsed.value ? (
          <button type="button" class="btn btn-quiet btn-small" data-testid="chat-bar-sidebar" aria-label={t.showSidebar}
            onClick={() => {
              railCollapsed.value = false;
              focusWhenFree(() => document.querySelector("[data-testid=rail-collapse]"));
            }}>{t.sidebar}</button>
        ) : null}
        <h2 class="chat-bar-title" data-testid="chat-bar-title"><OwnText text={title} cut /></h2>
        <div class="chat-bar-actions">
          {temporary ? (
            <button type="button" class="btn btn-quiet btn-small" data-testid="chat-bar-exit-temporary" onClick={startNewChat}>{t.exitTemporary}</button>
          ) : (
            <>
              <button type="button" class="btn btn-quiet btn-small" data-testid="chat-bar-new" onClick={startNewChat}>{t.newChat}</button>
              <button type="button" class="btn btn-quiet btn-small" data-testid="chat-bar-temporary" onClick={startTemporaryChat}>{t.temporaryChat}</button>
            </>
          )}
          <ChatOptions store={store} changed={changed} button={toggle} settingsEnabled={!temporary}
            onSettings={() => setSettingsOpen(true)} />
          {withDetails ? (
            <button type="button" class="btn btn-quiet btn-small" data-testid="chat-bar-details" aria-controls="right-panel"
              aria-expanded={detailsOpen() ? "true" : "false"} onClick={toggleDetails}>{t.details}</button>
          ) : null}
        </div>
      </header>
      {settingsOpen && !temporary ? <ChatSettings store={store} threadId={id} toggle={toggle} onClose={closeSettings} onNotice={setNotice} /> : null}
      <p class="sr-only" role="status" data-testid="chat-settings-notice">{notice}</p>
      <EngineLine store={store} />
    </>
  );
}
