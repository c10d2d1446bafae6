// The Sources under an answer and the passage they open, Indonesian.
export default {
  title: "Sumber",
  forgotten: "Dokumen ini sudah tidak ada. Dokumen ini dilupakan, atau memang bukan milik Anda.",
  fromThisChat: "Dari chat ini, {time}",
  fromAChat: "Dari sebuah chat",
  showMore: "Tampilkan lebih banyak",
  showLess: "Tampilkan lebih sedikit",
  brought: "Dibawa dari {app}",
  anotherApp: "aplikasi AI lain",
  remembered: "Diingat oleh Anda",
  sourceLabel: "Sumber, {name}",
  opening: "Membuka kutipan…",
  passageFrom: "Kutipan dari {name}",
  unreadable: "Tolvar tidak dapat membuka dokumen itu.",
  close: "Tutup",
};
