export default {
  "title": "Preset balasan",
  "none": "Preset: Tidak ada",
  "chip": "Preset: {name}",
  "choose": "Preset balasan {name}",
  "edit": "Edit preset {name}",
  "newPreset": "Preset baru…",
  "name": "Nama preset",
  "instruction": "Instruksi",
  "hint": "Instruksi tambahan untuk balasan berikutnya. Disimpan di perangkat ini.",
  "save": "Simpan preset",
  "delete": "Hapus preset",
  "refused": "Preset memerlukan nama dan instruksi."
};
