// The model pill and its sheet, French.
export default {
  model: "Modèle",
  loaded: "Chargé",
  notLoaded: "Non chargé",
  chooseModel: "Choisir un modèle",
  manageModels: "Gérer les modèles",
  close: "Fermer",
  defaultModel: "Modèle par défaut",
  noModelInstalled: "Aucun modèle installé",
  tightFit: "(juste)",
  tooBig: "(trop gros)",
  isDefault: "Par défaut",
  doesntRun: "{label} (ne fonctionne pas encore)",
  speedWords: {
    fast: "Rapide",
    usable: "Correct",
    slow: "Lent",
  },
  answersNext: "{name} répond à partir de votre prochain message",
};
