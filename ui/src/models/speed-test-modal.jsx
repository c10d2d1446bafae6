// The speed-test dialog of a model's settings page: start, the loading and
// measuring phases with their gauges, and the saved run. Closing it while
// the test loads or runs cancels the test.
import { modelSettingsText as t } from "../strings/tables/model-settings.js";
import { fill } from "../strings/language.js";
import { Button } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { PACE_SEC } from "./model-settings-store.js";
import { modelSettings } from "./stores.js";

const ctxLabel = (n) => (n >= 1024 ? `${Math.round(n / 1024)}K` : String(n));

export function SpeedTestModal() {
  const store = modelSettings();
  const d = store.dialog.value;
  const page = store.page.value;
  if (!d || !page) return null;
  const busy = d.phase === "loading" || d.phase === "running";
  const hasResult = d.phase === "done";
  const draft = page.draft;
  const subtitle = draft ? `${t.backends[page.backend.draft]} · ${ctxLabel(draft.ctxSize)} · KV ${draft.cacheType.toUpperCase()}` : "";
  return (
    <Modal labelledBy="speed-test-title" testId="speed-test-modal" onClose={() => store.closeTest()}>
      <h2 id="speed-test-title">{fill(t.testTitle, { name: page.name })}</h2>
      <p class="muted">{subtitle}</p>
      {d.phase === "ready" ? <p>{t.testIntro}</p> : null}
      {d.phase === "loading" ? (
        <div data-testid="speed-test-loading">
          <p>{t.loadingModel}</p>
          <p class="muted">{t.backends[page.backend.draft]}</p>
          <progress max="100" value={d.progressPct} />
        </div>
      ) : null}
      {d.phase === "running" || hasResult ? (
        <div class="speed-gauges" data-testid="speed-test-gauges">
          <div><span class="muted">{t.generate}</span> <strong data-testid="speed-test-gen">{d.genTps === null ? "-" : Number(d.genTps).toFixed(1)}</strong> {t.tokS}</div>
          <div><span class="muted">{t.promptRead}</span> <strong>{d.promptTps === null ? "-" : Math.round(d.promptTps)}</strong> {t.tokS}</div>
          <p data-testid="speed-test-line">{hasResult ? t.completed : t.measuring}</p>
          <p class="muted">{busy ? `${fill(t.elapsed, { elapsed: d.elapsedSec, total: PACE_SEC })} · ` : ""}{fill(t.percent, { pct: d.progressPct })}</p>
          <progress max="100" value={d.progressPct} />
        </div>
      ) : null}
      {d.phase === "error" ? <p role="alert" class="row-error" data-testid="speed-test-error">{d.error}</p> : null}
      <div class="modal-actions">
        <Button data-testid="speed-test-close" onClick={() => store.closeTest()}>{hasResult ? t.done : t.cancel}</Button>
        {busy ? null : (
          <Button kind="primary" autofocus data-testid="speed-test-start" onClick={() => store.startTest()}>{hasResult ? t.again : t.start}</Button>
        )}
      </div>
    </Modal>
  );
}
