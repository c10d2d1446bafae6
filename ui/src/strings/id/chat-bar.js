// The model pill and its sheet, Indonesian.
export default {
  model: "Model",
  loaded: "Dimuat",
  notLoaded: "Belum dimuat",
  chooseModel: "Pilih model",
  manageModels: "Kelola model",
  close: "Tutup",
  defaultModel: "Model bawaan",
  noModelInstalled: "Belum ada model terpasang",
  tightFit: "(pas-pasan)",
  tooBig: "(terlalu besar)",
  isDefault: "Bawaan",
  doesntRun: "{label} (belum bisa berjalan)",
  speedWords: {
    fast: "Cepat",
    usable: "Lumayan",
    slow: "Lambat",
  },
  answersNext: "{name} menjawab mulai pesan Anda berikutnya",
};
