// Settings words this foundation shows, Indonesian.
export default {
  on: "Aktif",
  off: "Nonaktif",
};
