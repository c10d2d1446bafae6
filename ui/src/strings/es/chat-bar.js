// The model pill and its sheet, Spanish.
export default {
  model: "Modelo",
  loaded: "Cargado",
  notLoaded: "Sin cargar",
  chooseModel: "Elegir un modelo",
  manageModels: "Gestionar modelos",
  close: "Cerrar",
  defaultModel: "Modelo predeterminado",
  noModelInstalled: "Ningún modelo instalado",
  tightFit: "(ajuste justo)",
  tooBig: "(demasiado grande)",
  isDefault: "Predeterminado",
  doesntRun: "{label} (aún no funciona)",
  speedWords: {
    fast: "Rápido",
    usable: "Aceptable",
    slow: "Lento",
  },
  answersNext: "{name} responde a partir de tu próximo mensaje",
};
