// The engine line over the composer: why the chat's model did not start,
// with the engine's last log on request, or that it is loading.
import { useState } from "preact/hooks";
import { chatBarText as t } from "../strings/tables.js";
import { fill } from "../strings/language.js";
import { engineState } from "../state/engine.js";
import { settingsStore } from "../state/settings.js";
import { call } from "../ipc/client.js";
import { copyText } from "../components/clipboard.js";
import { engineSentence } from "./engine-sentence.js";

export function EngineLine({ store }) {
  const [log, setLog] = useState(undefined);
  const [copied, setCopied] = useState(false);
  const engine = engineState.value;
  const key = store.selectedModelKey.value || settingsStore().settings.value?.defaultModel?.model || "";
  const mine = !!key && engine.model === key;
  if (!mine || (engine.type !== "failed" && engine.type !== "starting")) return null;
  const name = store.usableModels.value.find((m) => m.id === key)?.name ?? key;
  if (engine.type === "starting") {
    return <div class="chat-engine-line" data-testid="chat-engine-line" role="status">{fill(t.loadingName, { name })}</div>;
  }
  const { sentence } = engineSentence("engine", engine.reason ?? "", () => name);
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
    <div class="chat-engine-line" data-testid="chat-engine-line" role="alert">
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
