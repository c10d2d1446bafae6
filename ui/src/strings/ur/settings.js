// Settings words this foundation shows, Urdu.
export default {
  on: "آن",
  off: "آف",
};
