// Settings words this foundation shows, Spanish.
export default {
  on: "Sí",
  off: "No",
};
