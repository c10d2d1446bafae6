// The Models screen's frame rules: the device facts line and the tab keys.
import { fill } from "../strings/language.js";
import { modelsScreenText } from "../strings/tables/models-screen.js";
import { formatSize } from "./names.js";

export const TABS = ["library", "discover", "downloads"];

// "{memory} memory, {usable} usable by Tolvar, {free} free space", the
// free space left out when it is unknown.
export function factsLine(hw, texts = modelsScreenText) {
  if (!hw) return "";
  const short = (bytes) => formatSize(bytes).replace(/\.0 /, " ");
  const values = { memory: short(hw.totalRam), usable: short(hw.usableRam) };
  if (Number(hw.freeDisk) > 0) return fill(texts.factsFree, { ...values, free: short(hw.freeDisk) });
  return fill(texts.facts, values);
}

// Arrow keys move between tabs cyclically, Home and End to the ends.
export function tabStep(key, index, count = TABS.length) {
  if (key === "ArrowRight") return (index + 1) % count;
  if (key === "ArrowLeft") return (index - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}
