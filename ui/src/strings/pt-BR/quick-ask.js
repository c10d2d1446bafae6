// The quick-ask window, Brazilian Portuguese.
export default {
  askTolvar: "Pergunte ao Tolvar",
  ask: "Perguntar",
  stop: "Parar",
  close: "Fechar",
  presets: ["Resuma meus lembretes de hoje", "Escreva uma nota rápida de acompanhamento", "Guarde uma nota para depois"],
  noModel: "Nenhum modelo instalado ainda. Instale um para começar a conversar.",
  runningLocally: "Rodando neste computador",
  hint: "Enter para enviar · Esc para fechar",
  openInTolvar: "Abrir no Tolvar",
};
