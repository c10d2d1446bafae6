// The microphone button: tap to start and tap to stop, or hold to speak and
// let go; Space is push-to-talk and Escape throws the recording away. Its
// status lines (what is happening, the level, the clock, the notice with its
// way on) are drawn into the element its owner gives.
import { useEffect, useRef, useState } from "preact/hooks";
import { useSignalEffect } from "@preact/signals";
import { Portal } from "../components/portal.jsx";
import { focusWhenFree } from "../components/focus.js";
import { voiceText as t } from "../strings/tables/voice.js";
import { onLanguageChange } from "../strings/language.js";
import { modelsClient, call } from "../ipc/client.js";
import { unloadEngine } from "../state/engine.js";
import { dictation } from "./dictation.js";
import { DownloadOffer } from "./download-offer.jsx";
import { CAP_FORM_MS, HOLD_MS, READY_MS, actionGroup, elapsedText, speechErrorText } from "./speech-text.js";
import { AssistantEyes } from "../character/character.jsx";
import "./voice.css";

const mac = () => typeof navigator !== "undefined" && /Mac/.test(navigator.platform || "");
const touch = () => {
  try {
    return window.matchMedia("(hover: none), (pointer: coarse)").matches;
  } catch {
    return false;
  }
};

export const noticeText = (notice) => speechErrorText(notice, t, { mac: mac() });

// Whether the button shows at all.
export function micShown(d) {
  if (d.absent.value || d.unavailable.value) return false;
  const status = d.status.value;
  if (!status && !d.statusError.value) return false;
  return !status || status.available !== false;
}

// The eyes of the assistant beside a status line.
export function DictationEyes({ width = 20, mood = "listening" }) {
  return <AssistantEyes state={mood === "thinking" ? "think" : "listen"} width={width} testId="dictation-eyes" />;
}

export function MicButton({ onText, portal = null, inPill = false, testId = "mic-button", owner = null }) {
  const d = dictation();
  const button = useRef(null);
  const [hold, setHold] = useState(false);
  const [offer, setOffer] = useState(false);
  const [ready, setReady] = useState(false);
  // Which button began the running session: a button going away cancels
  // only its own, even when its clean-up runs after another one began.
  const me = useRef(owner ?? {});
  const g = useRef({ timer: null, pressAt: 0, stopPress: false, armed: false, stopAsked: false, tookClick: false, listenedOnce: false });

  useEffect(() => {
    if (!d.absent.peek()) d.loadStatus();
    const off = onLanguageChange(() => d.tidy());
    return () => {
      off();
      if (g.current.timer) clearTimeout(g.current.timer);
      if (d.owner === me.current && d.phase.peek() !== "idle") d.cancel(true);
      d.tidy();
    };
  }, []);

  const phase = d.phase.value;
  // "Getting ready…" for the first moment of this button's first listening.
  useEffect(() => {
    if (phase !== "listening" || g.current.listenedOnce) return undefined;
    g.current.listenedOnce = true;
    setReady(true);
    const timer = setTimeout(() => setReady(false), READY_MS);
    return () => clearTimeout(timer);
  }, [phase]);

  // A stop asked while the start is still on its way waits for it.
  const stopAndInsert = async () => {
    if (g.current.starting) {
      g.current.stopAsked = true;
      return;
    }
    const text = await d.stop();
    if (!text) return;
    onText?.(text);
    d.setNote(d.capped.peek() ? "micAddedCapped" : "micAdded");
  };
  const begin = async () => {
    const now = d.phase.peek();
    if (now !== "idle") return;
    d.setNotice(null);
    if (!d.status.peek() && !d.statusError.peek()) await d.loadStatus();
    if (d.statusError.peek() || !d.status.peek()?.installed) {
      setOffer(true);
      return;
    }
    d.owner = me.current;
    g.current.starting = true;
    let ok = false;
    try {
      ok = await d.start();
    } finally {
      g.current.starting = false;
    }
    const asked = g.current.stopAsked;
    g.current.stopAsked = false;
    if (ok && asked) stopAndInsert();
  };
  const cancelHere = () => {
    setHold(false);
    g.current.stopAsked = false;
    focusWhenFree(() => button.current);
    d.cancel(false);
  };

  // Automatic stop at the cap or at the end of speech.
  useSignalEffect(() => {
    if ((d.capped.value || d.ended.value) && d.phase.value === "listening" && d.owner === me.current) stopAndInsert();
  });
  // Escape anywhere throws the recording away.
  useEffect(() => {
    const onKey = (e) => {
      if (e.key !== "Escape" || e.defaultPrevented || offer) return;
      const now = d.phase.peek();
      if ((now !== "listening" && now !== "transcribing") || d.owner !== me.current) return;
      e.preventDefault();
      cancelHere();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [offer]);

  const press = () => {
    const now = d.phase.peek();
    if (now === "transcribing") {
      g.current.tookClick = false;
      return false;
    }
    g.current.tookClick = true;
    if (now === "listening") {
      g.current.stopPress = true;
      return true;
    }
    if (now !== "idle") return false;
    if (d.status.peek() && !d.statusError.peek() && !d.status.peek().installed) {
      g.current.tookClick = false;
      return false;
    }
    g.current.stopPress = false;
    g.current.stopAsked = false;
    g.current.armed = true;
    g.current.pressAt = Date.now();
    g.current.timer = setTimeout(() => {
      g.current.timer = null;
      setHold(true);
    }, HOLD_MS);
    begin();
    return true;
  };
  const release = () => {
    if (g.current.stopPress) {
      g.current.stopPress = false;
      if (d.phase.peek() === "listening") stopAndInsert();
      return;
    }
    if (!g.current.armed) return;
    g.current.armed = false;
    if (g.current.timer) {
      clearTimeout(g.current.timer);
      g.current.timer = null;
    }
    if (Date.now() - g.current.pressAt < HOLD_MS) return;
    setHold(false);
    if (d.phase.peek() === "listening" || g.current.starting) stopAndInsert();
    else g.current.stopAsked = true;
  };

  const onPointerDown = (e) => {
    if (e.button !== 0) return;
    if (press()) e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onPointerUp = (e) => {
    if (e.button !== 0) return;
    release();
  };
  const onKeyDown = (e) => {
    if (e.key !== " " || e.repeat) return;
    e.preventDefault();
    if (d.phase.peek() === "transcribing") {
      cancelHere();
      return;
    }
    press();
    g.current.tookClick = false;
  };
  const onKeyUp = (e) => {
    if (e.key !== " ") return;
    e.preventDefault();
    release();
  };
  const onClick = () => {
    if (g.current.tookClick) {
      g.current.tookClick = false;
      return;
    }
    const now = d.phase.peek();
    if (now === "transcribing") cancelHere();
    else if (now === "listening") stopAndInsert();
    else begin();
  };

  if (!micShown(d)) return null;
  const notice = d.notice.value;
  const refused = notice?.kind === "permission_denied" || d.status.value?.microphone === "refused";
  const label = phase === "listening" ? t.stopAndAdd : phase === "transcribing" ? t.stopWriting : t.speak;
  const pressed = phase === "listening" || phase === "transcribing";
  const srOnly = inPill && phase === "listening";
  const lines = portal && !srOnly ? (
    <Portal into={portal}><StatusLines hold={hold} ready={ready} onCancel={cancelHere} onBegin={begin} onOffer={() => setOffer(true)} /></Portal>) : null;

  return (
    <>
      <button type="button" ref={button} class={`btn btn-quiet btn-small mic-btn${pressed ? " is-on" : ""}${srOnly ? " sr-only" : ""}`}
        data-testid={testId} data-phase={phase} aria-label={label} title={refused ? t.micNotAllowed : label} aria-pressed={pressed ? "true" : "false"}
        tabIndex={srOnly ? -1 : undefined} aria-hidden={srOnly ? "true" : undefined}
        onPointerDown={onPointerDown} onPointerUp={onPointerUp} onPointerCancel={release} onKeyDown={onKeyDown} onKeyUp={onKeyUp} onClick={onClick}>
        <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path fill="currentColor" d="M12 14a3 3 0 0 0 3-3V5a3 3 0 0 0-6 0v6a3 3 0 0 0 3 3zm5-3a5 5 0 0 1-10 0H5a7 7 0 0 0 6 6.9V21h2v-3.1A7 7 0 0 0 19 11h-2z" /></svg>
      </button>
      {lines}
      {offer ? (
        <DownloadOffer onClose={() => { setOffer(false); focusWhenFree(() => button.current); }}
          onDone={() => { setOffer(false); begin(); }} />
      ) : null}
    </>
  );
}

// The listening text of the moment.
export function listeningText(hold) {
  if (hold) return t.listeningHold;
  return touch() ? t.listeningTouch : t.listeningPress;
}

function StatusLines({ hold, ready, onCancel, onBegin, onOffer }) {
  const d = dictation();
  const phase = d.phase.value;
  const note = d.note.value;
  const notice = d.notice.value;
  const elapsed = d.elapsedMs.value;
  const text = phase === "listening" ? listeningText(hold)
    : phase === "awaiting_permission" ? (note ? t[note] : t.micReason)
      : note ? t[note] : "";
  const minute = Math.floor(elapsed / 60000);
  const group = notice ? actionGroup(notice.kind) : null;
  return (
    <div class="mic-lines" data-testid="mic-lines">
      {ready && phase === "listening" ? <p class="muted small" data-testid="mic-ready">{t.gettingReady}</p> : null}
      {phase === "transcribing" && text ? (
        <p class="mic-line" data-testid="mic-transcribing">
          <DictationEyes mood="thinking" />
          <span role="status">{text}</span>
          <button type="button" class="btn btn-quiet btn-small" data-testid="mic-cancel" onClick={onCancel}>{t.cancel}</button>
        </p>
      ) : text ? (
        <p class="mic-line" role="status" data-testid={phase === "listening" ? "mic-listening" : "mic-note"}>
          {phase === "listening" ? <DictationEyes /> : null}
          <span>{text}</span>
        </p>
      ) : null}
      {phase === "listening" ? (
        <p class="mic-line">
          <span class="mic-level" data-testid="mic-level" role="meter" aria-valuemin={0} aria-valuemax={1} aria-valuenow={d.level.value}>
            <span style={{ width: `${Math.round(d.level.value * 100)}%` }} />
          </span>
          <span class="mic-time" data-testid="mic-time">{elapsedText(elapsed, t)}</span>
          <span class="sr-only" role="status">{elapsed >= CAP_FORM_MS ? elapsedText(elapsed, t) : minute > 0 ? elapsedText(minute * 60000, t) : ""}</span>
          <button type="button" class="btn btn-quiet btn-small" data-testid="mic-cancel" onClick={onCancel}>{t.cancel}</button>
        </p>
      ) : null}
      {notice ? (
        <div class="mic-notice" role={notice.kind === "nothing_heard" ? "status" : "alert"} data-testid={notice.kind === "nothing_heard" ? "mic-nothing-heard" : "mic-error"} data-kind={notice.kind}>
          <span>{noticeText(notice)}</span>
          {group === "model_missing" ? (
            <>
              <button type="button" class="btn btn-secondary btn-small" data-testid="mic-download" onClick={() => { d.setNotice(null); onOffer(); }}>{t.download}</button>
              <button type="button" class="btn btn-quiet btn-small" onClick={() => d.setNotice(null)}>{t.notNow}</button>
            </>
          ) : group === "not_enough_memory" ? (
            <>
              <button type="button" class="btn btn-secondary btn-small" onClick={async () => { d.setNotice(null); await unloadEngine(modelsClient); onBegin(); }}>{t.freeMemory}</button>
              <button type="button" class="btn btn-quiet btn-small" onClick={() => d.setNotice(null)}>{t.notNow}</button>
            </>
          ) : group === "permission_denied" ? (
            <button type="button" class="btn btn-secondary btn-small" onClick={async () => {
              const opened = await call("speech_open_settings", {}).catch(() => false);
              if (opened === false) d.setNotice(null);
            }}>{t.openSettings}</button>
          ) : group === "error" || group === "no_microphone" || group === "microphone_busy" ? (
            <button type="button" class="btn btn-secondary btn-small" data-testid="mic-try-again" onClick={onBegin}>{t.tryAgain}</button>
          ) : null}
          <button type="button" class="icon-btn" data-testid="mic-notice-dismiss" aria-label={t.dismissNotice} title={t.dismissNotice} onClick={() => d.setNotice(null)}>×</button>
        </div>
      ) : null}
    </div>
  );
}
