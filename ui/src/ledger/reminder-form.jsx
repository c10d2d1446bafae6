// The one reminder form, on Today and in Memory › Reminders: what, who, when
// and whether it repeats, started from what the typed sentence says (the
// ledger store's one reader) with the same defaults in both places. Each
// place names its controls its own way, so its walks find them.
import { useEffect, useRef } from "preact/hooks";
import { Button, TextField } from "../components/controls.jsx";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import { DateField } from "../components/date-field.jsx";
import { commitmentText as t } from "../strings/tables/commitments.js";
import "./ledger.css";

const IDS = {
  memory: { form: "reminder-form", prefix: "form" },
  today: { form: "today-confirm", prefix: "today-confirm" },
};

export function ReminderForm({ s, place = "memory" }) {
  const form = s.form.value;
  const what = useRef(null);
  const ids = IDS[place] ?? IDS.memory;
  const saving = useSubmitAfterKeys(() => s.saveForm());
  const id = (name) => `${ids.prefix}-${name}`;
  useEffect(() => {
    what.current?.focus();
    what.current?.scrollIntoView?.({ block: "center" });
  }, []);
  const day = Number(form.dueDate.slice(8, 10));
  const kinds = [["none", t.repeatNone], ["daily", t.repeatDaily], ["weekly", t.repeatWeekly], ["monthly", t.repeatMonthly], ["weekdays", t.repeatWeekdays]];
  const cancelOnEscape = (e) => {
    if (e.key !== "Escape" || form.saving) return;
    e.preventDefault();
    e.stopPropagation();
    s.closeForm();
  };
  return (
    <form class="reminder-form" data-testid={ids.form} aria-label={t.newReminder} onKeyDown={cancelOnEscape}
      onSubmit={saving.submit}>
      <label>{t.whatLabel}
        <input class="control" ref={what} dir="auto" data-testid={id("what")} value={form.what} disabled={form.saving}
          onInput={(e) => s.setFormField("what", e.currentTarget.value)} />
      </label>
      <label>{t.whoLabel}
        <TextField dir="auto" data-testid={id("who")} value={form.toWhom} disabled={form.saving} onInput={(e) => s.setFormField("toWhom", e.currentTarget.value)} />
      </label>
      <label>{t.dueLabel}
        <DateField testid={id("due")} value={form.dueDate} disabled={form.saving} label={t.dueLabel} names={t.dateParts} onChange={(v) => s.setFormField("dueDate", v)} />
      </label>
      <label>{t.repeatLabel}
        <select class="control" data-testid={id("repeat")} value={form.repeatKind} disabled={form.saving} onChange={(e) => s.setRepeatKind(e.currentTarget.value)}>
          {kinds.map(([value, label]) => <option value={value}>{label}</option>)}
        </select>
      </label>
      {form.repeatKind === "weekdays" ? (
        <div role="group" aria-label={t.whichDays} class="reminder-days">
          <span>{t.whichDays}</span>
          {[1, 2, 3, 4, 5, 6, 7].map((d) => (
            <button type="button" class="day-toggle" value={d} aria-label={t.dayLong[d]} aria-pressed={form.repeatDays.includes(d) ? "true" : "false"}
              data-testid={`day-${d}`} disabled={form.saving} onClick={() => s.toggleRepeatDay(d)}>{t.dayShort[d]}</button>
          ))}
          <p class="muted">{t.weekdaysNote}</p>
        </div>
      ) : null}
      {form.repeatKind === "monthly" && day >= 29 ? <p class="muted">{t.monthEndNote}</p> : null}
      {form.error ? <p class="form-error" role="alert" dir="auto" data-testid={id("error")}>{form.error}</p> : null}
      <div class="reminder-actions">
        <Button kind="primary" type="submit" data-testid={id("save")} disabled={form.saving} {...saving.press}>{form.saving ? t.saving : t.save}</Button>
        <Button data-testid={id("cancel")} onClick={() => s.closeForm()} disabled={form.saving}>{t.cancel}</Button>
      </div>
    </form>
  );
}
