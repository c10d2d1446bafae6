// The navigation's attention marks: the Today count (memory proposals and
// the reminders due today or overdue), the Models count (downloads under
// way) and the Settings dot (start-up needs a look). startAttention keeps
// them current from the stores that own those figures.
import { signal, effect } from "@preact/signals";
import { fill, counted } from "../strings/language.js";
import { problems, verdict } from "../settings/startup-reading.js";
import { dueTodayList } from "../ledger/ledger-store.js";

export const todayCount = signal(0);
// The reminders part of the Today count, for the link's accessible name.
export const todayDue = signal(0);
export const modelsCount = signal(0);
// null, or the first problem's sentence when start-up needs a look.
export const settingsAttention = signal(null);

const ACTIVE = ["queued", "running", "paused", "verifying"];

export function activeDownloads(records) {
  return Object.values(records ?? {}).filter((r) => ACTIVE.includes(r?.state)).length;
}

// The first problem's text while the verdict is "needs_attention", else null.
export function attentionReason(report, t) {
  if (verdict(report) !== "needs_attention") return null;
  const list = problems(report, { t });
  return list.length > 0 ? list[0].text : null;
}

// Follows the stores; answers its stop function. `reloadOnView` reloads the
// figures each time the view changes, so a count changed elsewhere shows.
export function startAttention({ overview, commitments, downloads, report, problemTexts, today, view, reload }) {
  let lastView = view.peek();
  const stops = [
    effect(() => {
      const due = dueTodayList(commitments.value ?? [], today()).length;
      const proposals = Number(overview.value?.proposals) || 0;
      todayDue.value = due;
      todayCount.value = proposals + due;
    }),
    effect(() => { modelsCount.value = activeDownloads(downloads.value); }),
    effect(() => { settingsAttention.value = attentionReason(report.value, problemTexts); }),
    effect(() => {
      const now = view.value;
      if (now !== lastView) reload();
      lastView = now;
    }),
  ];
  reload();
  return () => { for (const stop of stops) stop(); };
}

// The accessible name of a destination's link.
export function destinationLabel(view, t, { today = 0, due = 0, attention = null } = {}) {
  const name = t[view];
  if (view === "today" && today >= 1) {
    const proposals = today - due;
    if (due === 0) return fill(t.waiting, { name, proposals: counted(t.proposalOne, t.proposalMany, proposals) });
    const reminders = counted(t.dueOne, t.dueMany, due);
    if (proposals <= 0) return fill(t.dueWaiting, { name, reminders });
    return fill(t.bothWaiting, { name, proposals: counted(t.proposalOne, t.proposalMany, proposals), reminders });
  }
  if (view === "settings" && attention !== null) {
    const reason = String(attention).replace(/\.$/, "");
    return reason ? fill(t.needsLookReason, { name, reason }) : fill(t.needsLookName, { name });
  }
  return name;
}
