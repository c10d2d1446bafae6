// The model pill and its sheet, German.
export default {
  model: "Modell",
  loaded: "Geladen",
  notLoaded: "Nicht geladen",
  chooseModel: "Modell wählen",
  manageModels: "Modelle verwalten",
  close: "Schließen",
  defaultModel: "Standardmodell",
  noModelInstalled: "Kein Modell installiert",
  tightFit: "(knapp)",
  tooBig: "(zu groß)",
  isDefault: "Standard",
  doesntRun: "{label} (läuft noch nicht)",
  speedWords: {
    fast: "Schnell",
    usable: "Brauchbar",
    slow: "Langsam",
  },
  answersNext: "{name} antwortet ab deiner nächsten Nachricht",
};
