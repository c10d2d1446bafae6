// The model pill and its sheet, English.
export default {
  model: "Model",
  loaded: "Loaded",
  notLoaded: "Not loaded",
  chooseModel: "Choose a model",
  manageModels: "Manage models",
  close: "Close",
  defaultModel: "Default model",
  noModelInstalled: "No model installed",
  tightFit: "(tight fit)",
  tooBig: "(too big)",
  isDefault: "Default",
  doesntRun: "{label} (doesn't run yet)",
  speedWords: { fast: "Fast", usable: "Usable", slow: "Slow" },
  answersNext: "{name} answers from your next message",
};
