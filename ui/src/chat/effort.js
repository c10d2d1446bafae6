// A model's thinking switch and effort level, as kept per model in the
// settings, and what choosing either writes. The chat bar's effort tabs and
// the chat settings use the same rule.
export const LEVELS = ["off", "low", "medium", "high"];

export const canThink = (model) => !!model?.canThink;
export const hasEffort = (model) => Array.isArray(model?.reasoningEffortLevels) && model.reasoningEffortLevels.length > 0;

export function thinkingOf(model, settings) {
  const v = settings?.modelThinking?.[model?.id];
  return typeof v === "boolean" ? v : !!model?.thinkingDefault;
}

export function effortOf(model, settings) {
  const v = settings?.modelThinkingEffort?.[model?.id];
  if (LEVELS.includes(v)) return v;
  return thinkingOf(model, settings) ? "medium" : "off";
}

// The settings patch for choosing an effort level.
export function chooseEffort(model, settings, level) {
  const patch = { modelThinkingEffort: { ...(settings?.modelThinkingEffort ?? {}), [model.id]: level } };
  if (canThink(model)) patch.modelThinking = { ...(settings?.modelThinking ?? {}), [model.id]: level !== "off" };
  return patch;
}

// The settings patch for turning thinking on or off.
export function switchThinking(model, settings, on) {
  const patch = { modelThinking: { ...(settings?.modelThinking ?? {}), [model.id]: on } };
  if (hasEffort(model)) {
    const now = effortOf(model, settings);
    const level = on ? (now === "off" ? "medium" : now) : "off";
    patch.modelThinkingEffort = { ...(settings?.modelThinkingEffort ?? {}), [model.id]: level };
  }
  return patch;
}
