// Settings words this foundation shows, Hindi.
export default {
  on: "चालू",
  off: "बंद",
};
