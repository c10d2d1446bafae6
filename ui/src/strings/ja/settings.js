// Settings words this foundation shows, Japanese.
export default {
  on: "オン",
  off: "オフ",
};
