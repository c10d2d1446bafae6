// The navigation's attention marks: the Today count (memory proposals), the
// Models count (downloads under way) and the Settings dot (start-up needs a
// look). The screens that own those figures write these signals.
import { signal } from "@preact/signals";
import { fill, counted } from "../strings/language.js";

export const todayCount = signal(0);
export const modelsCount = signal(0);
// null, or the first problem's sentence when start-up needs a look.
export const settingsAttention = signal(null);

// The accessible name of a destination's link.
export function destinationLabel(view, t, { today = 0, attention = null } = {}) {
  const name = t[view];
  if (view === "today" && today >= 1) return fill(t.waiting, { name, proposals: counted(t.proposalOne, t.proposalMany, today) });
  if (view === "settings" && attention !== null) {
    const reason = String(attention).replace(/\.$/, "");
    return reason ? fill(t.needsLookReason, { name, reason }) : fill(t.needsLookName, { name });
  }
  return name;
}
