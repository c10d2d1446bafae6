// The Sources under an answer and the passage they open, German.
export default {
  title: "Quellen",
  forgotten: "Dieses Dokument ist nicht mehr da. Es wurde vergessen oder war nie eines von deinen.",
  fromThisChat: "Aus diesem Chat, {time}",
  fromAChat: "Aus einem Chat",
  showMore: "Mehr anzeigen",
  showLess: "Weniger anzeigen",
  brought: "Übernommen aus {app}",
  anotherApp: "einer anderen KI-App",
  remembered: "Von dir gemerkt",
  sourceLabel: "Quelle, {name}",
  opening: "Die Textstelle wird geöffnet…",
  passageFrom: "Textstelle aus {name}",
  unreadable: "Tolvar konnte dieses Dokument nicht öffnen.",
  close: "Schließen",
};
