// The engine line under the chat bar: why the chat's model did not start,
// with the engine's last log on request, that it is loading, or a notice of
// the ready engine until it is dismissed.
import { useEffect, useRef, useState } from "preact/hooks";
import { signal } from "@preact/signals";
import { chatBarText as t } from "../strings/tables/chat-bar.js";
import { fill } from "../strings/language.js";
import { engineState } from "../state/engine.js";
import { settingsStore } from "../state/settings.js";
import { call } from "../ipc/client.js";
import { copyText } from "../components/clipboard.js";
import { engineSentence } from "./engine-sentence.js";
import { modelNameOf } from "./model-options.js";
import { engineLineKind, noticeKey } from "./engine-line-kind.js";
import { AssistantEyes } from "../character/character.jsx";
import { reactiveEyes, LOOK_MS } from "../character/character-rules.js";

// The ready state and notice last dismissed, for the life of the page.
const dismissed = signal(null);

// The eyes glance at a message that just arrived, for a while.
function useGlance(count) {
  const [until, setUntil] = useState(0);
  const seen = useRef(count);
  useEffect(() => {
    if (count <= seen.current) {
      seen.current = count;
      return undefined;
    }
    seen.current = count;
    setUntil(Date.now() + LOOK_MS);
    const timer = setTimeout(() => setUntil(0), LOOK_MS);
    return () => clearTimeout(timer);
  }, [count]);
  return until;
}

export function EngineLine({ store }) {
  const [log, setLog] = useState(undefined);
  const [copied, setCopied] = useState(false);
  const lookUntil = useGlance(store.visibleMessages.value.length);
  const engine = engineState.value;
  const key = store.selectedModelKey.value || settingsStore().settings.value?.defaultModel?.model || "";
  const kind = engineLineKind(engine, key, dismissed.value);
  if (!kind) return null;
  const nameOf = (id) => modelNameOf(id, [store.usableModels.value, store.installedModels.value], t);
  // The assistant's eyes open the line while no reply runs.
  const reply = store.activeReply.value;
  const eyes = reply && !reply.stream.closed.value ? null : (
    <AssistantEyes width={20} testId="chat-engine-eyes" state={reactiveEyes({
      noModel: kind === "failed" || store.noModelHere.value, offline: typeof navigator !== "undefined" && navigator.onLine === false,
      now: Date.now(), lookUntil,
    })} />
  );
  if (kind === "starting") {
    // It floats over the top of the chat: it goes by itself when the model
    // is ready, and the controls below must not move under a pointer then.
    return (
      <div class="chat-engine-slot">
        <div class="chat-engine-line" data-testid="chat-engine-line" data-kind="starting" role="status">{eyes}{fill(t.loadingName, { name: nameOf(engine.model || key) })}</div>
      </div>
    );
  }
  if (kind === "notice") {
    return (
      <div class="chat-engine-line" data-testid="chat-engine-line" data-kind="notice" role="status">
        {eyes}
        <p>{engine.notice}</p>
        <a class="btn btn-quiet btn-small" href="#/models">{t.openModels}</a>
        <button type="button" class="btn btn-quiet btn-small" data-testid="engine-dismiss" onClick={() => {
          dismissed.value = noticeKey(engine);
          document.getElementById("composer-message")?.focus();
        }}>{t.dismiss}</button>
      </div>
    );
  }
  const { sentence } = engineSentence("engine", engine.reason ?? "", () => nameOf(key));
  const details = async () => {
    if (log !== undefined) {
      setLog(undefined);
      return;
    }
    try {
      setLog((await call("engine_log_tail", {})) ?? null);
    } catch {
      setLog(null);
    }
  };
  const copy = async () => {
    try {
      await copyText(String(log ?? ""));
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      setCopied(false);
    }
  };
  return (
    <div class="chat-engine-line" data-testid="chat-engine-line" data-kind="failed" role="alert">
      {eyes}
      <p>{t.didNotStart} {sentence}</p>
      <button type="button" class="btn btn-secondary btn-small" onClick={() => call("engine_load", { modelId: key }).catch(() => {})}>{t.tryAgain}</button>
      <button type="button" class="btn btn-quiet btn-small" aria-expanded={log !== undefined ? "true" : "false"} onClick={details}
        data-testid="engine-details">{log !== undefined ? t.hideDetails : t.details}</button>
      <a class="btn btn-quiet btn-small" href="#/models">{t.openModels}</a>
      {log !== undefined ? (
        <div>
          <pre class="engine-log" tabIndex={0} role="region" aria-label={t.engineLog} data-testid="engine-log"
            ref={(el) => { if (el) el.scrollTop = el.scrollHeight; }}>{log ?? t.noLog}</pre>
          {log ? <button type="button" class="btn btn-quiet btn-small" onClick={copy}>{copied ? t.copied : t.copyDetails}</button> : null}
        </div>
      ) : null}
    </div>
  );
}
