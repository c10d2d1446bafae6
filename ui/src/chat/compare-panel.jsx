// The compare panel at the end of the message list: both answers side by
// side as they stream, the choice of the one to keep, and closing.
import { compareText as t } from "../strings/tables/compare.js";
import { chatText } from "../strings/tables/chat.js";
import { fill } from "../strings/language.js";
import { MarkdownView } from "../render/markdown-view.jsx";
import { consentStore } from "../network/stores.js";
import { sideBody, panelStatus, panelFoot, canKeep } from "./compare.js";
import { speedText } from "./message-row.jsx";
import { replyErrorSentence } from "./engine-sentence.js";
import { openSent } from "./side-panel-state.js";
import { sidePanelText } from "../strings/tables/side-panel.js";

// A server sends its counts without a speed and the stored reply carries the
// speed its turn's clock gave: a finished side reads the figures from either.
function usageOf(state) {
  const done = state.done;
  if (!done) return state.usage;
  const u = state.usage ?? {};
  return {
    ...u,
    tps: u.tps > 0 ? u.tps : done.tps ?? null,
    completion: u.completion ?? done.tokensOut ?? null,
  };
}

// What the panel needs of one side's stream.
export function sideView(side) {
  const state = side.stream.state.value;
  const closed = side.stream.closed.value;
  return {
    closed,
    text: state.done?.content ?? state.text,
    error: state.error,
    finish: state.finish ?? state.done?.finish ?? null,
    usage: usageOf(state),
    memories: state.memories,
    started: !!(state.text || state.reasoning || state.phase),
  };
}

function finishNote(view) {
  if (view.finish === "cancelled") return chatText.stoppedPartial;
  if (view.finish === "length") return chatText.reachedLength;
  return null;
}

function Side({ which, side, view, other, comparison, compare, asking }) {
  const cloud = side.key.startsWith("cloud:");
  const body = sideBody(view, { which, parallel: comparison.parallel, otherClosed: other.closed, cloud, asking });
  const bothLocal = !cloud && !comparison[which === "left" ? "right" : "left"].key.startsWith("cloud:");
  const ids = !!compare.idOf(comparison.left) && !!compare.idOf(comparison.right);
  const keepable = canKeep(which === "left" ? view : other, which === "left" ? other : view, { asking, ids });
  const note = body === "text" && view.closed ? finishNote(view) : null;
  const usage = view.finish && view.usage && view.closed && !view.error
    ? [side.name, speedText(view.usage.tps), view.usage.completion !== null ? fill(chatText.tokens, { n: view.usage.completion }) : null]
      .filter(Boolean).join(" · ") : "";
  return (
    <section class="compare-side" data-testid={`compare-${which}`} aria-label={fill(t.answerFrom, { model: side.name })}
      aria-busy={view.closed ? "false" : "true"}>
      <header class="compare-side-head"><strong>{side.name}</strong></header>
      <div class="compare-side-body">
        {body === "consent" ? <p class="muted">{t.waitingConsent}</p> : null}
        {body === "waiting" ? <p class="muted"><strong>{t.waiting}</strong> {bothLocal ? t.waitLocal : t.waitCloud}</p> : null}
        {body === "working" ? <p class="muted">{t.working}</p> : null}
        {body === "consentError" ? <p class="muted">{t.notSentConsent}</p> : null}
        {body === "error" ? (
          <div class="error-card" role="alert">
            {!view.text ? <p>{fill(t.noAnswer, { model: side.name })}</p> : null}
            <p class="muted" data-testid={`compare-${which}-error`}>{replyErrorSentence(view.error)}</p>
          </div>
        ) : null}
        {view.text ? <div class="answer" data-testid={`compare-${which}-text`}><MarkdownView source={view.text} streaming={!view.closed} /></div> : null}
        {body === "stopped" ? <p class="muted">{which === "right" ? t.stoppedRight : t.stoppedLeft}</p> : null}
        {note ? <p class="muted small">{note}</p> : null}
        {cloud && view.closed && compare.idOf(side) && body !== "consentError" && body !== "stopped" ? (
          <button type="button" class="btn btn-quiet btn-small" data-testid={`compare-${which}-sent`}
            onClick={() => openSent(compare.idOf(side))}>{sidePanelText.sentButton}</button>
        ) : null}
        {usage ? <p class="muted small" data-testid={`compare-${which}-usage`}>{usage}</p> : null}
      </div>
      {view.text && body !== "consentError" ? (
        <button type="button" class="btn btn-secondary btn-small" data-testid={`compare-${which}-keep`}
          aria-label={fill(t.keepLabel, { model: side.name })} disabled={!keepable} title={keepable ? undefined : t.keepWait}
          onClick={async () => {
            if (await compare.keepAnswer(which)) document.getElementById("composer-message")?.focus();
          }}>{t.keep}</button>
      ) : null}
    </section>
  );
}

export function ComparePanel({ comparison, compare }) {
  const left = sideView(comparison.left);
  const right = sideView(comparison.right);
  const asking = !!consentStore().current.value;
  const cloud = comparison.left.key.startsWith("cloud:") || comparison.right.key.startsWith("cloud:");
  const error = compare.error.value;
  const foot = panelFoot(left, right, { cloud }, t);
  return (
    <div class="compare-panel" data-testid="compare-panel" role="group" aria-label={t.panel}>
      <p class="sr-only" role="status" data-testid="compare-status">{panelStatus(left, right, t)}</p>
      <div class="compare-columns">
        <Side which="left" side={comparison.left} view={left} other={right} comparison={comparison} compare={compare} asking={asking} />
        <Side which="right" side={comparison.right} view={right} other={left} comparison={comparison} compare={compare} asking={asking} />
      </div>
      {error ? <p class="chat-banner" role="alert" data-testid="compare-error">{error}</p> : null}
      {foot ? <p class="muted small" data-testid="compare-foot">{foot}</p> : null}
      <button type="button" class="btn btn-quiet btn-small" data-testid="compare-close" onClick={() => compare.closeCompare()}>{t.close}</button>
    </div>
  );
}
