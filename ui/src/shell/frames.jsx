// The frames beside and over a screen: the details panel and, with the tab
// bar, the conversations sheet. Their contents come with the screens that
// fill them, with the later code.
import { useEffect, useRef } from "preact/hooks";
import { navText as t } from "../strings/tables/nav.js";
import { Button } from "../components/controls.jsx";
import { Modal, fromMenuOrAlert } from "../components/modal.jsx";
import { overlay, trapTab } from "../components/focus.js";
import { layout, details, detailsSuppressed, detailsOpeners, conversationsOpen } from "../state/layout.js";
import { route } from "./router.js";
import { startNewChat } from "./new-chat.js";
import { ThreadList } from "../chat/thread-list.jsx";
import { Later } from "./later.jsx";

export const DETAIL_VIEWS = ["chat", "models", "assistants", "memory"];

// Whether a screen has something for the panel; the screens register it.
export const panelContent = { has: (view) => view === "chat" };

export function detailsOpen(view = route.value.view) {
  const d = details.value;
  if (!DETAIL_VIEWS.includes(view) || !d.open || detailsSuppressed.value) return false;
  return panelContent.has(view) || d.pinned === view;
}

export function toggleDetails() {
  const view = route.peek().view;
  if (detailsOpen()) closeDetails();
  else if (detailsOpeners[view]) detailsOpeners[view]();
  else details.value = { open: true, pinned: view };
}

export function closeDetails(fromInside = false) {
  const active = document.activeElement;
  const inside = active && document.getElementById("right-panel")?.contains(active);
  details.value = { open: false, pinned: null };
  requestAnimationFrame(() => {
    const target = fromInside ? document.getElementById("details-toggle") : null;
    if (target) target.focus();
    else if (inside || !active || active === document.body) document.getElementById("main-region")?.focus({ preventScroll: true });
  });
}

export function DetailsPanel() {
  const open = detailsOpen();
  const { chrome, width } = layout.value;
  const modal = chrome !== "rail";
  const panel = useRef(null);
  useEffect(() => {
    if (open && modal) panel.current?.querySelector("[data-testid=details-close]")?.focus();
  }, [open, modal]);
  if (!open) return null;
  const keys = (event) => {
    if (!modal || overlay.peek() !== "none" || fromMenuOrAlert(event, panel.current)) return;
    if (event.key === "Escape") {
      event.preventDefault();
      closeDetails(true);
    } else trapTab(event, panel.current);
  };
  return (
    <>
      {modal && width === "tablet" ? <div class="details-scrim" data-testid="details-scrim" onClick={() => closeDetails()} /> : null}
      <aside id="right-panel" ref={panel} class="details-panel" role={modal ? "dialog" : undefined}
        aria-modal={modal ? "true" : undefined} aria-labelledby="details-title" onKeyDown={keys}>
        <header class="details-head">
          <h2 id="details-title">{t.details}</h2>
          <Button kind="quiet" small aria-label={t.closeDetails} data-testid="details-close" onClick={() => closeDetails(true)}>
            {t.close}
          </Button>
        </header>
        <div class="details-body">
          {route.value.view === "chat" ? <Later name="ChatSidePanel" wanted /> : route.value.view === "models" ? <Later name="ModelDetailsPanel" wanted /> : route.value.view === "memory" ? <Later name="MemoryDetailPanel" wanted /> : (
            <>
              <p>{t.detailsNote}</p>
              <p>{t.detailsOpenChatBefore}<strong>{t.chat}</strong>{t.detailsOpenChatAfter}</p>
            </>
          )}
        </div>
      </aside>
    </>
  );
}

export function ConversationsSheet() {
  const sheet = useRef(null);
  const open = conversationsOpen.value && layout.value.chrome === "tabs";
  useEffect(() => {
    if (!open) return undefined;
    sheet.current?.focus();
    return () => document.getElementById("conversations-button")?.focus();
  }, [open]);
  if (!open) return null;
  const close = () => {
    conversationsOpen.value = false;
  };
  return (
    <Modal id="conversations-sheet" dialogRef={sheet} class="conversations-sheet" scrimClass="details-scrim" scrimTestId="conversations-scrim"
      label={t.conversations} tabIndex={-1} onClose={close}>
      <ThreadList searchId="sheet-thread-search" />
      <Button data-testid="conversations-new-chat" onClick={startNewChat}>{t.newChat}</Button>
    </Modal>
  );
}
