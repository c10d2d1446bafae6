// Settings words, Indonesian.
export default {
  "on": "Aktif",
  "off": "Nonaktif",
  "title": "Pengaturan",
  "listLabel": "Bagian pengaturan",
  "sections": {
    "general": "Bahasa",
    "appearance": "Tampilan",
    "chat": "Obrolan",
    "shortcuts": "Pintasan",
    "voice": "Suara",
    "personalize": "Personalisasi",
    "performance": "Performa",
    "models": "Mesin",
    "privacy": "Privasi",
    "permissions": "Izin",
    "receipt": "Tanda terima privasi",
    "applock": "Kunci aplikasi",
    "export": "Cadangan",
    "devices": "Berbagi",
    "cloud": "Server",
    "recovery": "Atur ulang",
    "developer": "Pengembang",
    "advanced": "Lanjutan",
    "tools": "Server alat",
    "apis": "API",
    "help": "Bantuan",
    "feedback": "Masukan",
    "about": "Tentang"
  },
  "groups": {
    "general": "Umum",
    "assistant": "AI & Asisten",
    "privacy": "Privasi & Keamanan",
    "data": "Data & Perangkat",
    "support": "Dukungan"
  },
  "routeRows": {
    "assistants": "Asisten",
    "schedules": "Jadwal",
    "network": "Jaringan"
  },
  "needsLook": "Perlu dilihat",
  "searchLabel": "Cari pengaturan",
  "resultsLabel": "Pengaturan yang cocok",
  "noMatch": "Tidak ada pengaturan dengan nama itu",
  "clearSearch": "Hapus pencarian",
  "reading": "Membaca pengaturan Anda…",
  "tryAgain": "Coba lagi",
  "upgradeNotice": "Model cloud sudah tidak ada di Tolvar. Kunci Anda telah dihapus dari perangkat ini. Obrolan lama Anda masih ada di sini.",
  "review": "Tinjau",
  "reviewLabel": "Tinjau: {text}",
  "dismiss": "Tutup sampai dibuka lagi",
  "more": " Dan {n} lainnya.",
  "notBuilt": "Bagian ini belum dibuat.",
  "problems": {
    "blocked": "Tolvar tidak dapat membuka data Anda.",
    "readingStopped": "Pembacaan dokumen terhenti.",
    "readingStoppedNamed": "Pembacaan dokumen terhenti: {name}.",
    "didNotFinish": {
      "correctionReview": "Tinjauan koreksi tidak selesai.",
      "extractionRun": "Pembacaan dokumen tidak selesai.",
      "forget": "Penghapusan dari ingatan tidak selesai.",
      "export": "Ekspor tidak selesai.",
      "other": "Sebuah operasi tidak selesai."
    },
    "engine": "Mesin model tidak mulai.",
    "engineMissing": "Mesin Tolvar tidak ada di instalasi ini. Instal ulang Tolvar untuk memperbaikinya.",
    "custody": "Kontrol penyimpanan Anda belum semuanya terverifikasi."
  }
};
