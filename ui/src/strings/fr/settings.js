// Settings words this foundation shows, French.
export default {
  on: "Activé",
  off: "Désactivé",
};
