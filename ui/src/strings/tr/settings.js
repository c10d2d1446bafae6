// Settings words this foundation shows, Turkish.
export default {
  on: "Açık",
  off: "Kapalı",
};
