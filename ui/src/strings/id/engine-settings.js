// The engine section's words, Indonesian.
export default {
  library: "Pustaka, unduhan, dan pengaturan mesin",
  libraryHint: "Pasang, hapus, dan setel model di halaman Model.",
  openModels: "Buka Model",
  showLarger: "Tampilkan model yang lebih besar dari {device}",
  showLargerHint: "Mati secara bawaan. Jelajahi hanya menampilkan model yang muat di memori {device} kecuali Anda menyalakan ini.",
  keepChats: "Siapkan obrolan panjang",
  keepChatsHint: "Menyimpan posisi setiap obrolan di perangkat ini agar obrolan panjang menjawab lebih cepat saat Anda kembali. Dihapus bersama obrolan.",
  reuse: "Gunakan ulang teks sebelumnya",
  reuseHint: "Mempercepat jawaban yang mengulang kata-kata sebelumnya. Tidak pernah mengubah kata-kata.",
  toolCalls: "Jaga panggilan alat tetap valid",
  toolCallsHint: "Membuat permintaan ke alat selalu berbentuk benar, bahkan pada model kecil.",
  thermalGuard: "Pelindung panas",
  thermalGuardHint: "Saat perangkat ini sangat panas, balasan yang sedang berjalan berhenti agar perangkat mendingin. Jika mati, obrolan hanya memperingatkan.",
};
