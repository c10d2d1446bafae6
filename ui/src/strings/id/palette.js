// The command palette, the shortcuts sheet and the help sheet, Indonesian.
export default {
  palette: "Palet perintah",
  typeCommand: "Ketik perintah",
  close: "Tutup",
  noMatch: "Tidak ada perintah yang cocok.",
  footer: "Palet perintah · Penelusuran lokal di aplikasi",
  escToClose: "Esc untuk menutup",
  shortcutsTitle: "Pintasan keyboard",
  or: " atau ",
  help: "Bantuan",
  version: "Versi",
  notAvailable: "Tidak tersedia",
  whatsNew: "Yang baru",
  commands: {
    "new-chat": [
      "Obrolan baru",
      "Mulai percakapan kosong",
    ],
    "go-today": [
      "Buka Hari ini",
      "Yang perlu Anda tangani hari ini",
    ],
    "go-chat": [
      "Buka Obrolan",
      "Percakapan",
    ],
    "go-models": [
      "Buka Model",
      "Pustaka dan unduhan",
    ],
    "go-network": [
      "Buka Jaringan",
      "Apa yang keluar dari perangkat ini, dan kapan Tolvar bertanya",
    ],
    "go-assistants": [
      "Buka Asisten",
      "Instruksi dan bawaan",
    ],
    "go-memory": [
      "Buka Memori",
      "Apa yang diingat Tolvar",
    ],
    "go-settings": [
      "Buka Pengaturan",
      "Tampilan, pintasan, privasi",
    ],
    export: [
      "Ekspor memori Anda",
      "Simpan semua yang diingat Tolvar ke folder",
      "cadangan cadangkan",
    ],
    recovery: [
      "Pemulihan dan pemeriksaan awal",
      "Apa yang ditemukan Tolvar saat mulai",
    ],
    webhooks: [
      "Webhook",
      "Beri tahu program lain saat sesuatu terjadi di sini",
      "panggilan balik",
    ],
    "tool-servers": [
      "Server alat",
      "Alat yang bisa dipakai chat, dari server yang Anda tambahkan",
      "MCP",
    ],
    "theme-system": [
      "Tema: ikuti sistem",
      "Tampilan",
    ],
    "theme-light": [
      "Tema: terang",
      "Tampilan",
    ],
    "theme-dark": [
      "Tema: gelap",
      "Tampilan",
    ],
    shortcuts: [
      "Pintasan keyboard",
      "Semua pintasan",
    ],
    help: [
      "Bantuan dan yang baru",
      "Panduan, versi, dan perubahan terbaru",
    ],
    about: [
      "Tentang Tolvar",
      "Versi, lisensi, dan yang tidak dilakukan versi ini",
      "MCP server alat",
    ],
    feedback: [
      "Kirim masukan",
      "Beri tahu kami apa yang salah atau apa yang ingin Anda ubah",
    ],
  },
  bindings: {
    "New chat": "Obrolan baru",
    "Command palette": "Palet perintah",
    "Keyboard shortcuts": "Pintasan keyboard",
    Settings: "Pengaturan",
    Chat: "Obrolan",
    Models: "Model",
    Assistants: "Asisten",
    Memory: "Memori",
    "Read the newest answer aloud": "Bacakan jawaban terbaru",
    "Stop generating": "Hentikan pembuatan",
    "Edit your last message": "Edit pesan terakhir Anda",
    "Quit Tolvar": "Keluar dari Tolvar",
  },
  howtos: [
    {
      id: "get-model",
      title: "Dapatkan model",
      steps: "Buka Model, pilih model yang disarankan, lalu unduh. Tolvar bertanya sebelum unduhan dimulai.",
    },
    {
      id: "answer-asks",
      title: "Jawab yang ditanyakan Tolvar",
      steps: "Tolvar bertanya sebelum apa pun terhubung ke internet. Jawaban Anda dan setiap koneksi tercantum di halaman Jaringan.",
    },
    {
      id: "save-memory",
      title: "Simpan memori",
      steps: "Buka Memori, pilih Ingat, ketik fakta, lalu Simpan di kartu. Tidak ada yang disimpan sampai Anda mengklik Simpan.",
    },
    {
      id: "ask-sources",
      title: "Bertanya dan lihat sumbernya",
      steps: "Di Obrolan, ajukan pertanyaan. Jawaban yang memakai memori Anda menyebutkannya di bawahnya.",
    },
    {
      id: "palette",
      title: "Temukan perintah apa pun",
      steps: "Tekan ⌘K (Ctrl+K) untuk membuka palet perintah. ⌘/ (Ctrl+/) menampilkan semua pintasan.",
    },
  ],
};
