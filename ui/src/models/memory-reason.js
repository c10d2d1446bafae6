// Why a model is, or is not quite, recommended for memory, in the page's
// language. The app's own sentence is English and carries its figures; the
// page words it again from the model's fit, which is what it turns on.
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { gbSize } from "./format.js";

const WHY = { fits: "memoryWhyFits", tight: "memoryWhyTight", tooBig: "memoryWhyTooBig", unknown: "memoryWhyUnknown" };
const SHORT = { tight: "memoryShortTight", tooBig: "memoryShortTooBig", unknown: "memoryShortUnknown" };

// The tooltip of "Recommended for memory"; null for a model that is not.
export function memoryReason(model) {
  if (!model?.recommendedForMemory) return null;
  return fill(t[WHY[model.fit] ?? WHY.unknown], { thisDevice: thisMachine() });
}

// What holds a memory-qualified model back, as a clause; null when it fits.
export function memoryShortfall(model) {
  const key = SHORT[model?.fit];
  return key ? fill(t[key], { thisDevice: thisMachine() }) : null;
}

// The fit's advice in the page's language, from the figures the app sends
// beside its own English sentence; that sentence where it sends none.
export function fitReason(model) {
  const a = model?.fitShortNow;
  if (!a) return model?.fitReason ?? "";
  const needs = fill(t.fitNeedsNow, { needed: gbSize(a.neededBytes), free: gbSize(a.freeBytes), kept: gbSize(a.keptBytes) });
  return `${needs} ${a.smallerExists ? t.fitCloseOrSmaller : t.fitCloseApps}`;
}
