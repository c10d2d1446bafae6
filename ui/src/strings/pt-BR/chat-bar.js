// The model pill and its sheet, Brazilian Portuguese.
export default {
  model: "Modelo",
  loaded: "Carregado",
  notLoaded: "Não carregado",
  chooseModel: "Escolher um modelo",
  manageModels: "Gerenciar modelos",
  close: "Fechar",
  defaultModel: "Modelo padrão",
  noModelInstalled: "Nenhum modelo instalado",
  tightFit: "(no limite)",
  tooBig: "(grande demais)",
  isDefault: "Padrão",
  doesntRun: "{label} (ainda não roda)",
  speedWords: {
    fast: "Rápido",
    usable: "Utilizável",
    slow: "Lento",
  },
  answersNext: "{name} responde a partir da sua próxima mensagem",
};
