// The engine section's words, Brazilian Portuguese.
export default {
  library: "Biblioteca, downloads e configurações do mecanismo",
  libraryHint: "Instale, remova e ajuste modelos na página Modelos.",
  openModels: "Abrir Modelos",
  showLarger: "Mostrar modelos maiores que {device}",
  showLargerHint: "Desativado por padrão. Descobrir só lista modelos que cabem na memória de {device}, a menos que você ative isto.",
  keepChats: "Manter conversas longas prontas",
  keepChatsHint: "Salva o ponto de cada conversa neste dispositivo para que uma conversa longa responda mais rápido ao voltar. Apagado junto com a conversa.",
  reuse: "Reutilizar texto anterior",
  reuseHint: "Acelera respostas que repetem frases anteriores. Nunca muda as palavras.",
  toolCalls: "Manter chamadas de ferramentas válidas",
  toolCallsHint: "Faz o pedido a uma ferramenta ser sempre bem formado, mesmo em modelos pequenos.",
  thermalGuard: "Proteção térmica",
  thermalGuardHint: "Quando este dispositivo fica criticamente quente, a resposta em andamento para, para ele esfriar. Desligada, o chat só avisa.",
};
