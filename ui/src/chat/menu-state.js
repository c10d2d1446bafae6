// What the message menu, the details sheet and the report sheet show: the
// rows set these, the sheets (which come with the later code) read them.
import { signal } from "@preact/signals";

export const menuState = signal(null); // { id, x, y, fromQuickRow, page }
export const detailsId = signal(null);
export const reportId = signal(null);
// The feedback draft a report hands to the feedback screen.
export const feedbackHandoff = signal(null); // { line, task }

export function openMenu(id, x, y, fromQuickRow = false) {
  menuState.value = { id, x, y, fromQuickRow, page: "main" };
}
