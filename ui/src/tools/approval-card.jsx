// The tool approval card: one request at a time over the whole window,
// with the exact details the tool will get and the answers it takes.
import { useEffect, useRef } from "preact/hooks";
import { toolsText } from "../strings/tables/tools.js";
import { fill } from "../strings/language.js";
import { inertBackground, trapTab } from "../components/focus.js";
import { Button } from "../components/controls.jsx";
import { toolApprovals } from "./tools-app.js";
import { noteLine } from "./approvals.js";
import { toolTitle } from "./tool-names.js";
import "./tools.css";

// Over the page once the card has closed, or on the card when the next
// request took the place of the one that was gone.
function GoneRegion({ s, onCard = false }) {
  const gone = s.gone.value;
  return (
    <div class={onCard ? "tool-gone-line" : "tool-gone"} role="status" data-testid="tool-gone-region">
      {gone ? <><span data-testid="tool-gone">{gone}</span> <Button small onClick={s.dismissGone}>{toolsText.card.ok}</Button></> : null}
    </div>
  );
}

export function ToolApprovalCard() {
  const s = toolApprovals();
  const t = toolsText.card;
  const request = s.current.value;
  const card = useRef(null);
  const actionId = request?.actionId ?? null;

  const showing = !!request;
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
    if (actionId) requestAnimationFrame(() => card.current?.querySelector("[data-testid=tool-deny]")?.focus());
  }, [actionId]);

  if (!request) return <GoneRegion s={s} />;
  const busy = s.busy.value;
  const waiting = s.waiting.value.length;
  const keys = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      s.answer("deny");
    } else trapTab(event, card.current, "textarea, button:not([disabled]):not([aria-disabled=true])");
  };
  return (
    <div class="modal-scrim tool-scrim" data-testid="tool-scrim">
      <div ref={card} class="modal modal-card tool-card" role="alertdialog" aria-modal="true" aria-labelledby="tool-title"
        aria-describedby="tool-summary tool-note" data-testid="tool-card" data-effect={request.effect} onKeyDown={keys}>
        <h2 id="tool-title">{t.title}</h2>
        <p>{t.intro}</p>
        <p data-testid="tool-name">{t.tool}: {toolTitle({ name: request.tool, title: request.title, source: request.source })}</p>
        <p id="tool-summary" data-testid="tool-summary"><strong>{t.whatItDoes}:</strong> {request.summary}</p>
        <label for="tool-arguments">{t.details}</label>
        <textarea id="tool-arguments" class="control tool-arguments" rows={4} readOnly spellcheck={false} dir="ltr" data-testid="tool-arguments"
          value={request.arguments} />
        <p id="tool-note" class="muted" data-testid="tool-note">{noteLine(request, t)}</p>
        {s.error.value ? <p role="alert" class="error-line" data-testid="tool-error">{s.error.value}</p> : null}
        <div class="tool-buttons">
          <Button disabled={busy} onClick={() => s.answer("deny")} data-testid="tool-deny">{t.deny}</Button>
          <Button kind="primary" disabled={busy} onClick={() => s.answer("allow_once")} data-testid="tool-allow-once">{t.allowOnce}</Button>
          {request.allowInConversation ? (
            <Button disabled={busy} onClick={() => s.answer("allow_in_conversation")} data-testid="tool-allow-chat">{t.allowChat}</Button>
          ) : null}
        </div>
        {waiting > 0 ? <p role="status" data-testid="tool-queue">{fill(t.waiting, { n: waiting })}</p> : null}
        <GoneRegion s={s} onCard />
      </div>
    </div>
  );
}
