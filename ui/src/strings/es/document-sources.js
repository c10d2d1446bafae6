// The Sources under an answer and the passage they open, Spanish.
export default {
  title: "Fuentes",
  forgotten: "Este documento ya no está. Se olvidó, o nunca fue uno de los tuyos.",
  fromThisChat: "De este chat, {time}",
  fromAChat: "De un chat",
  showMore: "Mostrar más",
  showLess: "Mostrar menos",
  brought: "Traído de {app}",
  anotherApp: "otra app de IA",
  remembered: "Recordado por ti",
  sourceLabel: "Fuente, {name}",
  opening: "Abriendo el fragmento…",
  passageFrom: "Fragmento de {name}",
  unreadable: "Tolvar no pudo abrir ese documento.",
  close: "Cerrar",
};
