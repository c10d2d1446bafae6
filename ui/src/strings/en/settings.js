// Settings words this foundation shows, English.
export default {
  on: "On",
  off: "Off",
};
