// The quick-ask window: one field, the reply streamed in, and the way over
// to the main window. It may call only its own commands, so the network
// consent questions are routed through them too.
import { signal, batch, effect } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { quickAskClient, networkClient } from "../ipc/client.js";
import { createChannelStore } from "../ipc/channel.js";
import { errorText } from "../ipc/errors.js";
import { EMPTY_REPLY, reduceReply, isReplyEnd } from "../chat/reply.js";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import { quickAskText as t } from "../strings/tables/quick-ask.js";
import { Character } from "../character/character.jsx";
import { ConsentDialog } from "../network/consent-dialog.jsx";
import { consentStore } from "../network/stores.js";
import { KEYS } from "../state/storage.js";
import { showLanguage, storedLanguage } from "../state/settings.js";
import "./quick-ask.css";

const ROUTED = { network_consent_events: "quick_ask_consent_events", network_consent_answer: "quick_ask_consent_answer" };

// The network client's calls as this window may make them.
export function routedCall(call) {
  return (command, args) => {
    const own = ROUTED[command];
    if (!own) return Promise.reject({ message: `the quick ask window cannot call ${command}` });
    return call(own, args);
  };
}

// Only the two consent commands leave; anything else is refused here.
export function createQuickAsk(client) {
  const s = {
    field: signal(""),
    state: signal({ threadId: null, messages: [], noModel: false }),
    reply: signal(null), // {store, messageId}
    error: signal(null),
  };

  // Reloads the state; then, in the same update, runs after (dropping the
  // reply whose text the stored messages now hold).
  s.load = async (after = () => {}) => {
    let state;
    try {
      state = await client.call("quick_ask_state", {});
    } catch (error) {
      batch(() => {
        s.error.value = errorText(error);
        after();
      });
      return;
    }
    batch(() => {
      s.state.value = { threadId: state?.threadId ?? null, messages: Array.isArray(state?.messages) ? state.messages : [], noModel: state?.noModel === true };
      after();
    });
  };

  s.ask = async () => {
    const text = s.field.peek().trim();
    if (!text || s.reply.peek() || s.state.peek().noModel) return;
    const channel = client.channel();
    const store = createChannelStore(channel, { initial: EMPTY_REPLY, reduce: reduceReply, isEnd: isReplyEnd }, { signal, batch });
    const active = { store, messageId: null };
    batch(() => {
      s.field.value = "";
      s.error.value = null;
      s.reply.value = active;
    });
    let watch = null;
    watch = effect(() => {
      if (store.closed.value) queueMicrotask(() => { watch?.(); finish(active); });
    });
    try {
      const answered = await client.call("quick_ask_ask", { text, onEvent: channel });
      active.messageId = answered?.messageId ?? null;
    } catch (error) {
      if (s.reply.peek() !== active) return;
      batch(() => {
        s.error.value = errorText(error);
        s.reply.value = null;
        s.field.value = text;
      });
    }
  };

  async function finish(active) {
    if (s.reply.peek() !== active) return;
    const failed = active.store.state.peek().error;
    if (failed) s.error.value = errorText(failed);
    await s.load(() => { if (s.reply.peek() === active) s.reply.value = null; });
  }

  s.stop = async () => {
    const active = s.reply.peek();
    if (!active) return;
    s.reply.value = null;
    if (active.messageId) await client.call("quick_ask_stop", { messageId: active.messageId }).catch(() => {});
    await s.load();
  };

  s.usePreset = (text) => { s.field.value = text; };
  return s;
}

let quick = null;
function quickAsk() {
  if (!quick) quick = createQuickAsk(quickAskClient);
  return quick;
}

function replyText(active) {
  return active ? active.store.state.value.text : "";
}

export function QuickAsk() {
  const s = quickAsk();
  const field = useRef(null);
  useEffect(() => {
    s.load();
    networkClient.call = routedCall(quickAskClient.call);
    consentStore().subscribe();
    // Inside the consent dialog Escape denies the question: the dialog stops it.
    const keys = (e) => {
      if (e.key === "Escape" && !e.defaultPrevented) quickAskClient.hide().catch(() => {});
    };
    document.addEventListener("keydown", keys);
    // The language is switched in the main window, which stores it: this
    // window follows at once, and on every showing in case it missed it.
    const follow = () => showLanguage(storedLanguage());
    const stored = (e) => { if (e.key === null || e.key === KEYS.langChoice || e.key === KEYS.language) follow(); };
    const shown = () => {
      if (document.hidden) return;
      follow();
      field.current?.focus();
    };
    document.addEventListener("visibilitychange", shown);
    window.addEventListener("storage", stored);
    field.current?.focus();
    return () => {
      document.removeEventListener("keydown", keys);
      document.removeEventListener("visibilitychange", shown);
      window.removeEventListener("storage", stored);
    };
  }, []);
  const state = s.state.value;
  const active = s.reply.value;
  const streaming = replyText(active);
  const presets = !state.messages.length && !active && !s.error.value && !state.noModel;
  const asking = useSubmitAfterKeys(() => s.ask(), { dimmed: !s.field.value.trim() });
  // The consent dialog stands beside the page, not in it: the page goes
  // inert while a question shows, and the dialog's buttons must not.
  return (<>
    <main class="quick-ask" data-testid="quick-ask">
      <div data-testid="quick-ask-root" class="quick-ask-frame">
        <header class="quick-ask-head">
          <Character size={32} pose={active ? "thinking" : "idle"} decorative testId="quick-ask-character" />
          <form class="quick-ask-form" onSubmit={asking.submit}>
            <input id="quick-ask-field" ref={field} class="control" type="text" placeholder={t.askTolvar} aria-label={t.askTolvar}
              value={s.field.value} onInput={(e) => { s.field.value = e.currentTarget.value; }} data-testid="quick-ask-field" />
            {active ? (
              <button type="button" class="btn btn-secondary" data-testid="quick-ask-stop" onClick={() => s.stop()}>{t.stop}</button>
            ) : (
              <button type="submit" class="btn btn-primary" data-testid="quick-ask-ask" {...asking.press} disabled={state.noModel}>{t.ask}</button>
            )}
          </form>
          <button type="button" class="icon-btn" aria-label={t.close} title={t.close} data-testid="quick-ask-close"
            onClick={() => quickAskClient.hide().catch(() => {})}>×</button>
        </header>
        <section class="quick-ask-body" aria-live="polite" data-testid="quick-ask-body">
          {presets ? (
            <div class="quick-ask-presets" data-testid="quick-ask-presets">
              {t.presets.map((text) => (
                <button type="button" key={text} class="btn btn-quiet btn-small quick-ask-pill"
                  onClick={() => { s.usePreset(text); field.current?.focus(); }}>{text}</button>
              ))}
            </div>
          ) : null}
          {state.messages.filter((m) => typeof m.content === "string").map((m) => (
            <p key={m.id} class={`quick-ask-message is-${m.role === "user" ? "user" : "assistant"}`} data-role={m.role} data-testid="quick-ask-message">{m.content}</p>
          ))}
          {active && streaming ? <p class="quick-ask-message is-assistant" data-role="assistant" data-testid="quick-ask-streaming">{streaming}</p> : null}
          {s.error.value ? <p role="alert" class="error-line" data-testid="quick-ask-error">{s.error.value}</p> : null}
          {state.noModel ? <p role="alert" data-testid="quick-ask-no-model">{t.noModel}</p> : null}
        </section>
        <footer class="quick-ask-foot">
          <span class="quick-ask-local"><span class="chip-dot chip-dot-ready" aria-hidden="true" /> {t.runningLocally}</span>
          <span class="muted small">{t.hint}</span>
          <button type="button" class="btn btn-quiet btn-small" data-testid="quick-ask-open-main"
            onClick={() => quickAskClient.openMain(state.threadId ?? null).catch(() => {})}>{t.openInTolvar}</button>
        </footer>
      </div>
    </main>
    <ConsentDialog />
  </>);
}
