// What the Library says of a model that is in the models folder but cannot
// be used: the app sends its reason as a word, never a sentence, so that
// every language words it; what to do is the same for every reason.
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import english from "../strings/en/models-screen.js";

export const UNUSABLE_REASONS = Object.keys(english.unusableReason);

// { reason, step }: the reason's sentence (null for a reason this page does
// not know, which then says only what to do) and the step.
export function unusableLine(entry) {
  const reason = Object.hasOwn(english.unusableReason, entry?.reason) ? t.unusableReason[entry.reason] : null;
  return { reason, step: t.unusableStep };
}

// The app's answer as rows the Library can draw: an id, and a reason word.
export function unusableRows(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e.id === "string" && e.id !== "" && typeof e.reason === "string");
}
