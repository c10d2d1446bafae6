// The detail of one memory in the right panel: its text, kind, use in
// answers, where it came from, usage and earlier versions, and the
// correction, consequences and forget steps.
import { useEffect, useRef } from "preact/hooks";
import { Button, Switch, EmptyState } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { memoryText as t } from "../strings/tables/memory.js";
import { fill } from "../strings/language.js";
import { layout } from "../state/layout.js";
import { memoryStore } from "./memory-app.js";
import { MAX_MEMORY_TEXT, dayText, provenanceLine, usageLine, forgetLines, canSaveCorrection } from "./memory-rules.js";

function Correction({ s, c, current }) {
  const area = useRef(null);
  const unchanged = !canSaveCorrection(c.text, current);
  const saveByPress = useAfterKeys(() => s.saveCorrect(), { dimmed: unchanged });
  useEffect(() => { area.current?.focus(); }, []);
  return (
    <div class="memory-correct">
      <label for="memory-correct-text">{t.correctLabel}</label>
      <textarea id="memory-correct-text" ref={area} class="control" rows={4} dir="auto" maxLength={MAX_MEMORY_TEXT * 2} value={c.text}
        data-testid="memory-correct-text" disabled={c.saving}
        onInput={(e) => {
          s.setCorrectText(e.currentTarget.value);
          if (e.currentTarget.value !== s.corrector.peek().text) e.currentTarget.value = s.corrector.peek().text;
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            s.cancelCorrect();
          } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            s.saveCorrect();
          }
        }} />
      {c.error ? <p class="banner banner-error" role="alert" dir="auto">{c.error}</p> : null}
      <div class="memory-confirm-actions">
        <Button kind="primary" disabled={c.saving} dimmed={unchanged} data-testid="memory-correct-save" onClick={saveByPress} onMouseDown={keepTypingFocus}>{c.saving ? t.saving : t.save}</Button>
        <Button disabled={c.saving} onClick={s.cancelCorrect}>{t.cancel}</Button>
      </div>
    </div>
  );
}

function Consequences({ s }) {
  const c = s.consequences.value;
  if (c.state === "closed") return null;
  if (c.state === "loading") return <p role="status" class="muted">{t.checkingRelies}</p>;
  if (c.state === "failed") {
    return (
      <section class="memory-consequences" data-testid="memory-consequences">
        <p role="alert" dir="auto">{t.consequencesFailed}{c.message}</p>
        <Button onClick={s.closeConsequences}>{t.close}</Button>
      </section>
    );
  }
  const undecided = c.rows.filter((r) => !r.decision).length;
  return (
    <section class="memory-consequences" data-testid="memory-consequences" aria-labelledby="memory-consequences-title">
      <h3 id="memory-consequences-title">{t.mayChange}</h3>
      <ul>
        {c.rows.map((r) => (
          <li data-testid={`memory-consequence-${r.id}`}>
            <p dir="auto">{r.what}</p>
            {r.decision ? <p class="muted">{t.chose[r.decision] ?? ""}{r.notRelated ? t.saidNeverRelated : ""}</p> : (
              <div class="memory-confirm-actions">
                <Button small disabled={!!c.busy} data-testid={`memory-consequence-update-${r.id}`} onClick={() => s.decideConsequence(r.id, "approved")}>{t.updateIt}</Button>
                <Button small disabled={!!c.busy} onClick={() => s.decideConsequence(r.id, "declined")}>{t.keepAsWas}</Button>
                <Button small disabled={!!c.busy} onClick={() => s.decideConsequence(r.id, "deferred")}>{t.decideLater}</Button>
                <Button small kind="quiet" disabled={!!c.busy} onClick={() => s.decideConsequence(r.id, "declined", true)}>{t.neverRelated}</Button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {c.couldntCheck.length ? (
        <>
          <h4>{t.couldNotCheck}</h4>
          <ul>{c.couldntCheck.map((x) => <li dir="auto">{x.reason}</li>)}</ul>
        </>
      ) : null}
      {c.error ? <p class="banner banner-error" role="alert" dir="auto">{c.error}</p> : null}
      <Button kind={undecided ? "secondary" : "primary"} data-testid="memory-consequences-close" onClick={s.closeConsequences}>{undecided ? t.closeForNow : t.done}</Button>
    </section>
  );
}

function ForgetConfirm({ s }) {
  const f = s.forgetter.value;
  if (f.state === "closed") return null;
  if (f.state === "loading") return <p role="status" class="muted">{t.checkingRemove}</p>;
  if (f.state === "error") {
    return (
      <div class="memory-confirm" data-testid="memory-forget-error">
        <p role="alert" class="banner banner-error" dir="auto">{f.message}</p>
        <div class="memory-confirm-actions">
          <Button onClick={s.startForget}>{t.tryAgain}</Button>
          <Button onClick={s.cancelForget}>{t.cancel}</Button>
        </div>
      </div>
    );
  }
  const working = f.state === "working";
  return (
    <div role="alertdialog" aria-labelledby="memory-forget-title" class="memory-confirm" data-testid="memory-forget-dialog"
      onKeyDown={(e) => {
        if (e.key === "Escape" && !working) {
          e.preventDefault();
          e.stopPropagation();
          s.cancelForget();
        }
      }}>
      <h3 id="memory-forget-title">{t.forgetTitle}</h3>
      <ul>{forgetLines(f.preview, t).map((line) => <li dir="auto">{line}</li>)}</ul>
      <p>{t.cannotBringBack}</p>
      {f.error ? <p role="alert" class="banner banner-error" dir="auto">{f.error}</p> : null}
      <div class="memory-confirm-actions">
        <Button kind="danger" disabled={working} data-testid="memory-forget-yes" onClick={s.confirmForget}>{working ? t.forgetting : t.yesForgetIt}</Button>
        <Button autofocus disabled={working} data-testid="memory-forget-keep" onClick={s.cancelForget}>{t.keepIt}</Button>
      </div>
    </div>
  );
}

function Ready({ s, d }) {
  const detail = d.detail;
  const version = detail.version ?? {};
  const use = detail.use_in_answers !== false;
  const now = Date.now();
  const since = dayText(version.effective_from, now, t);
  const quote = String(detail.quote ?? "").trim();
  const c = s.corrector.value;
  const open = c.state === "editing" || s.forgetter.value.state !== "closed";
  const earlier = [...d.history].filter((v) => !v.is_current).reverse();
  return (
    <div class="memory-detail" data-testid="memory-detail">
      {c.state === "editing" ? <Correction s={s} c={c} current={version.content} /> : <p class="memory-detail-text" dir="auto" data-testid="memory-detail-text">{version.content}</p>}
      <span class="memory-kind-chip">{t.kindChip[version.kind] ?? version.kind}</span>
      <div class="memory-use-row">
        <span id="memory-use-label">{t.useInAnswers}</span>
        <Switch checked={use} disabled={s.savingUse.value} label={t.useInAnswers} describedBy="memory-use-note" testId="memory-use-switch" onChange={s.setUseInAnswers} />
      </div>
      <p id="memory-use-note" class="muted">{use ? t.useOn : t.useOff}</p>
      {since ? <p class="muted">{fill(t.trueSince, { date: since })}</p> : null}
      {s.useError.value ? <p role="alert" class="banner banner-error" dir="auto">{s.useError.value}</p> : null}
      <h3>{t.whyKnow}</h3>
      <p dir="auto" data-testid="memory-provenance">{provenanceLine(detail, t)}</p>
      {quote ? <blockquote dir="auto">“{quote}”</blockquote> : null}
      {d.usage ? <p class="muted" dir="auto" data-testid="memory-usage">{usageLine(d.usage, now, t)}</p> : null}
      {earlier.length ? (
        <>
          <h3>{t.history}</h3>
          <ul class="memory-versions" data-testid="memory-versions">
            {earlier.map((v) => {
              const until = dayText(v.retired_at, now, t);
              return <li dir="auto">{v.content}{until ? ` ${fill(t.wasTrueUntil, { date: until })}` : ""}</li>;
            })}
          </ul>
        </>
      ) : null}
      <Consequences s={s} />
      <ForgetConfirm s={s} />
      <div class="memory-confirm-actions">
        <Button disabled={open} data-testid="memory-correct" onClick={s.startCorrect}>{t.correct}</Button>
        <Button kind="danger" disabled={open} data-testid="memory-forget" onClick={s.startForget}>{t.forgetEllipsis}</Button>
        <Button kind="quiet" onClick={() => s.openRemember()}>{t.rememberNew}</Button>
      </div>
    </div>
  );
}

export function MemoryDetailPanel() {
  const s = memoryStore();
  const d = s.detail.value;
  const backLink = (d.state === "ready" || d.state === "error") && !(layout.value.width === "desktop" && s.memoryTab.value === "overview")
    ? <Button kind="quiet" small data-testid="memory-detail-back" onClick={s.closeDetail}>{t.backToList}</Button> : null;
  if (d.state === "closed") {
    return <EmptyState testid="memory-detail-empty" title={t.noMemoryOpen} body={t.noMemoryOpenBody}
      primary={{ label: t.rememberSomething, onClick: () => { s.closeDetail(); s.openRemember(); } }} />;
  }
  if (d.state === "loading") return <div class="memory-skeleton memory-detail-skeleton" aria-busy="true" data-testid="memory-detail-loading" />;
  if (d.state === "gone") return <p data-testid="memory-detail-gone">{t.gone}</p>;
  if (d.state === "error") {
    return (
      <>
        {backLink}
        <p role="alert" class="banner banner-error" dir="auto">{d.message}</p>
        <Button onClick={() => s.openMemory(d.memoryId)}>{t.tryAgain}</Button>
      </>
    );
  }
  return <>{backLink}<Ready s={s} d={d} /></>;
}
