// Settings words this foundation shows, German.
export default {
  on: "Ein",
  off: "Aus",
};
