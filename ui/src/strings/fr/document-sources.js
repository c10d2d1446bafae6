// The Sources under an answer and the passage they open, French.
export default {
  title: "Sources",
  forgotten: "Ce document n'est plus là. Il a été oublié, ou il n'a jamais été l'un des vôtres.",
  fromThisChat: "De cette conversation, {time}",
  fromAChat: "D'une conversation",
  showMore: "Afficher plus",
  showLess: "Afficher moins",
  brought: "Importé de {app}",
  anotherApp: "une autre app d'IA",
  remembered: "Retenu par vous",
  sourceLabel: "Source, {name}",
  opening: "Ouverture du passage…",
  passageFrom: "Passage de {name}",
  unreadable: "Tolvar n'a pas pu ouvrir ce document.",
  close: "Fermer",
};
