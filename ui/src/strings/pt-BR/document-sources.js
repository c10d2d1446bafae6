// The Sources under an answer and the passage they open, Brazilian Portuguese.
export default {
  title: "Fontes",
  forgotten: "Este documento não está mais aqui. Ele foi esquecido, ou nunca foi um dos seus.",
  fromThisChat: "Deste chat, {time}",
  fromAChat: "De um chat",
  showMore: "Mostrar mais",
  showLess: "Mostrar menos",
  brought: "Trazido de {app}",
  anotherApp: "outro app de IA",
  remembered: "Lembrado por você",
  sourceLabel: "Fonte, {name}",
  opening: "Abrindo o trecho…",
  passageFrom: "Trecho de {name}",
  unreadable: "O Tolvar não conseguiu abrir esse documento.",
  close: "Fechar",
};
