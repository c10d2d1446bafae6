// Reply presets: the chip, the picker and the form.
export default {
  title: "Reply preset",
  none: "Preset: None",
  chip: "Preset: {name}",
  choose: "Reply preset {name}",
  edit: "Edit preset {name}",
  newPreset: "New preset…",
  name: "Preset name",
  instruction: "Instruction",
  hint: "Extra instruction for the next reply. Saved on this device.",
  save: "Save preset",
  delete: "Delete preset",
  refused: "A preset needs a name and an instruction.",
};
