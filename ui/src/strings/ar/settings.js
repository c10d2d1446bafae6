// Settings words this foundation shows, Arabic.
export default {
  on: "تشغيل",
  off: "إيقاف",
};
