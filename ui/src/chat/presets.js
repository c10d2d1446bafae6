// Reply presets: the chosen one, the refusal rule of a new or edited
// preset and its id.
import { signal } from "@preact/signals";

// Bumped by "More options" to open the picker beside the field.
export const presetPickerRequest = signal(0);
export const chosenPreset = signal(null); // { id, name, instruction } or null

const tidy = (s) => String(s ?? "").replace(/^[\s\u200B\uFEFF]+|[\s\u200B\uFEFF]+$/gu, "");

// The preset as saved, or null when it must be refused.
export function tidyPreset(name, instruction) {
  const n = tidy(name);
  const i = tidy(instruction);
  if (!n || !i || /\p{Cc}/u.test(n) || [...n].length > 64 || [...i].length > 2000) return null;
  return { name: n, instruction: i };
}

export function newPresetId(taken, random = Math.random) {
  const used = new Set(taken);
  for (;;) {
    let id = "preset-";
    for (let k = 0; k < 8; k++) id += "0123456789abcdefghijklmnopqrstuvwxyz"[Math.floor(random() * 36)];
    if (!used.has(id)) return id;
  }
}

// The list a save sends: the preset with the same id replaced, else added.
export const withPreset = (list, preset) =>
  list.some((p) => p.id === preset.id) ? list.map((p) => (p.id === preset.id ? preset : p)) : [...list, preset];

// The send's options for the chosen preset.
export const presetOptions = () => (chosenPreset.peek() ? { instruction: chosenPreset.peek().instruction } : {});
