// The Schedules screen: the stored schedules with their switches, the form
// that adds or edits one, and the run log, refreshed after every scan.
import { useEffect, useState } from "preact/hooks";
import { Button, Switch, TextField } from "../components/controls.jsx";
import { schedulesText as t } from "../strings/tables/schedules.js";
import { fill, currentLanguage } from "../strings/language.js";
import { thisDevice } from "../strings/device.js";
import { deviceKind } from "../platform/device.js";
import { schedulesStore } from "./schedules-app.js";
import {
  ALL_DAYS, buildExpression, isRunnable, isValidTime, outcomeText, readExpression, runWhen, timeText, weekdayName, whenText,
} from "./schedule-rules.js";
import { shownRunLine } from "./schedule-runner.js";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import "./schedules.css";

const shownName = (s) => (s.builtIn ? t.morningBrief : s.name);
const actionName = (action) => (action === "morning_brief" ? t.morningBrief : t.whatIsDue);

function metaLine(s) {
  if (!isRunnable(s.expression)) return t.cannotRun;
  return `${whenText(s.expression, currentLanguage())} · ${actionName(s.action)}`;
}

function newForm() {
  return { id: null, builtIn: false, name: "", time: "07:00", days: [...ALL_DAYS], action: "what_is_due", enabled: true,
    nameTouched: false, timeTouched: false, tried: false, asking: false, busy: false };
}

function formFor(s) {
  const read = readExpression(s.expression);
  return { ...newForm(), id: s.id, builtIn: !!s.builtIn, name: shownName(s), action: s.action, enabled: !!s.enabled,
    time: read ? timeText(read.hour, read.minute) : "07:00", days: read && read.days ? [...new Set(read.days)] : [...ALL_DAYS] };
}

function ScheduleForm({ form, setForm, store, device }) {
  const nameOk = form.name.trim() !== "";
  const timeOk = isValidTime(form.time) && form.days.length > 0;
  const set = (patch) => setForm({ ...form, ...patch });
  const lang = currentLanguage();
  const save = async () => {
    const next = { ...form, tried: true };
    if (!nameOk || !timeOk || form.busy) return setForm(next);
    setForm({ ...next, busy: true });
    const ok = await store.saveSchedule({ id: form.id, name: form.name.trim(), expression: buildExpression(form.time, form.days),
      action: form.action, enabled: form.enabled });
    setForm(ok ? null : { ...next, busy: false });
  };
  const remove = async () => {
    setForm({ ...form, busy: true });
    const ok = await store.deleteSchedule(form.id);
    setForm(ok ? null : { ...form, busy: false, asking: false });
  };
  // Save with a name or time missing shows the line saying which.
  const saving = useSubmitAfterKeys(save, { dimmed: !nameOk || !timeOk, why: save });
  const toggleDay = (d) => set({ timeTouched: true, days: form.days.includes(d) ? form.days.filter((x) => x !== d) : [...form.days, d] });
  return (
    <form class="schedule-form" data-testid="schedule-form" onSubmit={saving.submit}>
      <label>{t.name}
        <TextField data-testid="schedule-name" value={form.name} disabled={form.busy}
          onInput={(e) => set({ name: e.currentTarget.value, nameTouched: true })} />
      </label>
      {!nameOk && (form.nameTouched || form.tried) ? <p class="schedule-error" data-testid="schedule-name-error">{t.nameMissing}</p> : null}
      <label>{t.time}
        <TextField type="time" data-testid="schedule-time" value={form.time} disabled={form.busy}
          onInput={(e) => set({ time: e.currentTarget.value, timeTouched: true })} />
      </label>
      <div role="group" aria-label={t.days} class="schedule-days">
        <span>{t.days}</span>
        {ALL_DAYS.map((d) => (
          <button type="button" class="day-toggle" aria-pressed={form.days.includes(d) ? "true" : "false"}
            data-testid={`schedule-day-${d}`} disabled={form.busy} onClick={() => toggleDay(d)}>{weekdayName(d, lang, "short")}</button>
        ))}
      </div>
      {!timeOk && (form.timeTouched || form.tried) ? <p class="schedule-error" data-testid="schedule-time-error">{t.timeMissing}</p> : null}
      <label>{t.whatItDoes}
        <select class="control" data-testid="schedule-action" value={form.action} disabled={form.busy}
          onChange={(e) => set({ action: e.currentTarget.value })}>
          <option value="morning_brief">{t.morningBrief}</option>
          <option value="what_is_due">{t.whatIsDue}</option>
        </select>
      </label>
      <div class="schedule-switch-row">
        <span id="schedule-enabled-label">{fill(t.runOn, { device })}</span>
        <Switch checked={form.enabled} disabled={form.busy} label={fill(t.runOn, { device })} testId="schedule-enabled"
          onChange={(on) => set({ enabled: on })} />
      </div>
      <div class="schedule-actions">
        <Button kind="primary" type="submit" data-testid="schedule-save" disabled={form.busy} {...saving.press}>{t.save}</Button>
        <Button data-testid="schedule-cancel" disabled={form.busy} onClick={() => setForm(null)}>{t.cancel}</Button>
        {form.id && !form.builtIn ? <Button data-testid="schedule-delete" disabled={form.busy} onClick={() => set({ asking: true })}>{t.delete}</Button> : null}
      </div>
      {form.asking ? (
        <div class="schedule-ask" role="group" aria-label={t.deleteQuestion} data-testid="schedule-delete-question">
          <p>{t.deleteQuestion}</p>
          <Button kind="danger" data-testid="schedule-delete-confirm" disabled={form.busy} onClick={remove}>{t.delete}</Button>
          <Button data-testid="schedule-delete-keep" disabled={form.busy} onClick={() => set({ asking: false })}>{t.keep}</Button>
        </div>
      ) : null}
    </form>
  );
}

// The run log's rows, newest first as stored; Today shows the first few.
export function RunRows({ store, limit = Infinity }) {
  const byId = new Map(store.schedules.value.map((s) => [s.id, s]));
  const lang = currentLanguage();
  return store.runs.value.slice(0, limit).map((r) => {
    const s = byId.get(r.scheduleId);
    return (
      <details class="schedule-run" data-testid="schedule-run" data-outcome={r.outcome}>
        <summary>{fill(t.runSummary, { when: runWhen(r.startedAt, lang, t), name: s ? shownName(s) : "", outcome: outcomeText(r.outcome, t) })}</summary>
        <p data-testid="schedule-run-lines">{(r.lines ?? []).map((line) => shownRunLine(line, t)).join(" ")}</p>
      </details>
    );
  });
}

function Runs({ store }) {
  const state = store.schedulesState.value;
  return (
    <section class="schedule-runs" aria-labelledby="schedule-runs-title" data-testid="schedule-runs">
      <h2 id="schedule-runs-title">{t.runs}</h2>
      {state === "loading" ? <p role="status" aria-busy="true" class="muted">{t.loadingRuns}</p>
        : store.runs.value.length === 0 ? <p class="muted" data-testid="schedule-no-runs">{t.noRuns}</p>
        : <RunRows store={store} />}
    </section>
  );
}

export function SchedulesScreen() {
  const store = schedulesStore();
  const [form, setForm] = useState(null);
  useEffect(() => {
    store.loadSchedules();
    return store.watchRuns();
  }, []);
  const device = thisDevice(deviceKind);
  const list = store.schedules.value;
  const error = store.schedulesError.value;
  return (
    <article class="screen schedules-screen" data-testid="view-schedules">
      <header>
        <h1>{t.title}</h1>
        <p class="muted">{fill(t.lead, { device })}</p>
      </header>
      {error ? <p role="alert" class="schedule-error" data-testid="schedules-error">{error}</p> : null}
      {store.schedulesState.value === "ready" && list.length === 0 && !form ? <p data-testid="schedules-empty">{t.empty}</p> : null}
      <ul class="schedule-list" aria-label={t.listLabel} data-testid="schedule-list">
        {list.map((s) => (
          <li class="schedule-row" data-testid="schedule-row" data-id={s.id}>
            <button type="button" class="schedule-open" aria-label={fill(t.edit, { name: shownName(s) })} data-testid="schedule-edit"
              onClick={() => setForm(formFor(s))}>
              <span class="schedule-name">{shownName(s)}</span>
              <span class="schedule-meta muted">{metaLine(s)}</span>
            </button>
            <Switch checked={!!s.enabled} label={fill(t.runOnNamed, { name: shownName(s), device })} testId="schedule-switch"
              onChange={(on) => store.setEnabled(s.id, on)} />
          </li>
        ))}
      </ul>
      {form ? <ScheduleForm form={form} setForm={setForm} store={store} device={device} />
        : <Button data-testid="schedules-add" onClick={() => setForm(newForm())}>{t.add}</Button>}
      <Runs store={store} />
    </article>
  );
}
