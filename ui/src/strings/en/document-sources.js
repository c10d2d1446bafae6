// The Sources under an answer and the passage they open, English.
export default {
  title: "Sources",
  forgotten: "This document is not here anymore. It was forgotten, or it was never one of yours.",
  fromThisChat: "From this chat, {time}",
  fromAChat: "From a chat",
  showMore: "Show more",
  showLess: "Show less",
  brought: "Brought from {app}",
  anotherApp: "another AI app",
  remembered: "Remembered by you",
  sourceLabel: "Source, {name}",
  opening: "Opening the passage…",
  passageFrom: "Passage from {name}",
  unreadable: "Tolvar couldn't open that document.",
  close: "Close",
};
