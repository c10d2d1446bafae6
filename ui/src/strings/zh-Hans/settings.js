// Settings words this foundation shows, Simplified Chinese.
export default {
  on: "开",
  off: "关",
};
