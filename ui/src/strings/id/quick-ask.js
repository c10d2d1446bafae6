// The quick-ask window, Indonesian.
export default {
  askTolvar: "Tanya Tolvar",
  ask: "Tanya",
  stop: "Hentikan",
  close: "Tutup",
  presets: ["Ringkas pengingat saya hari ini", "Buat draf catatan tindak lanjut singkat", "Ingat catatan untuk nanti"],
  noModel: "Belum ada model yang terpasang. Pasang satu untuk mulai mengobrol.",
  runningLocally: "Berjalan di perangkat ini",
  hint: "Enter untuk mengirim · Esc untuk menutup",
  openInTolvar: "Buka di Tolvar",
};
