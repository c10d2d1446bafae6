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
  },
  "privacy": {
    "lead": "Apa yang dilakukan Tolvar dengan data Anda, dengan kata-kata sederhana.",
    "onDevice": "Obrolan, ingatan, dan dokumen Anda disimpan di {device}.",
    "howTitle": "Cara Tolvar melindungi privasi Anda",
    "points": [
      {
        "bold": "Ingatan, obrolan, dan dokumen Anda disimpan di folder data di perangkat Anda sendiri",
        "rest": ". Aplikasi ini tanpa analitik dan tidak mengirim laporan penggunaan kepada kami. Tolvar tidak mengirim obrolan Anda ke layanan AI mana pun. Hanya server yang Anda tambahkan yang menerima teks obrolan, setelah Anda mengizinkannya."
      },
      {
        "bold": "Tolvar dapat terhubung untuk fitur dasar",
        "rest": ", seperti mengunduh model. Ini hanya terjadi saat Anda memulainya. Unduhan meminta berkas berdasarkan nama; tidak membawa apa pun tentang Anda."
      },
      {
        "bold": "Aplikasi terhubung ke internet hanya saat Anda meminta atau saat fitur membutuhkannya",
        "rest": "."
      },
      {
        "bold": "Tolvar bertanya sebelum mengirim kata-kata Anda ke internet.",
        "rest": " Secara bawaan ia bertanya pertama kali ingin memakai situs web untuk alasan yang belum pernah dipakai, dan menunjukkan teks persisnya. Di bawah Anda bisa memilih untuk ditanya setiap kali, atau tidak pernah ditanya dan hanya dicatat."
      },
      {
        "bold": "Tolvar menepati janji ini sendiri, bukan sistem {device}.",
        "rest": " Untuk memeriksa, buka halaman Jaringan. Halaman itu mencantumkan setiap koneksi yang dibuat Tolvar."
      }
    ],
    "webSearch": "Pencarian web",
    "webSearchOff": "Nonaktif. Tidak ada yang dicari.",
    "webSearchOn": "Aktif. Setiap pencarian bertanya dulu dan menunjukkan kata-katanya.",
    "service": "Layanan pencarian",
    "serviceHint": "Ke mana pencarian web dikirim saat Anda mengonfirmasinya.",
    "builtIn": "Bawaan",
    "custom": "URL pencarian khusus",
    "customHint": "Gunakan alamat https://, atau alamat http:// jaringan lokal seperti instans SearXNG milik sendiri.",
    "urlError": "Masukkan URL pencarian https:// yang valid, atau alamat http:// di jaringan lokal Anda.",
    "save": "Simpan",
    "mask": "Samarkan data pribadi sebelum pencarian web",
    "maskHint": "Hapus nama pribadi, nomor telepon, dan ingatan pribadi sebelum mengirim kueri web",
    "unmaskedTitle": "Kirim data pribadi dalam pencarian web?",
    "unmaskedBody": "Data pribadi akan dikirim seperti yang diketik.",
    "cancel": "Batal",
    "turnOn": "Aktifkan",
    "crashOffer": "Tawarkan kirim laporan setelah crash",
    "crashOfferOn": "Aktif. Tolvar bertanya sekali setelah crash, aplikasi yang berhenti merespons, layar pemulihan, atau awal yang tidak selesai, dan menunjukkan setiap kata sebelum apa pun dikirim.",
    "crashOfferOff": "Nonaktif. Tolvar tidak pernah bertanya, dan tidak ada yang keluar dari perangkat."
  },
  "general": {
    "basics": "Dasar",
    "model": "Model",
    "language": "Bahasa",
    "system": "Bawaan sistem ({name})",
    "languageHint": "Kata-kata di layar. Obrolan dan ingatan Anda tidak berubah.",
    "drafts": "Bahasa selain Inggris adalah draf yang menunggu ditinjau penutur asli.",
    "sendKey": "Kirim pesan dengan",
    "sendKeyHint": "Tombol lainnya menambah baris baru.",
    "keepRunning": "Tetap berjalan di baki sistem",
    "keepRunningHint": "Menutup jendela menyembunyikan Tolvar ke baki sistem alih-alih keluar. Buka lagi dari sana.",
    "idleUnload": "Lepas model setelah menganggur",
    "idleUnloadHint": "Berapa lama tanpa dipakai sebelum model keluar dari memori. Tidak pernah membuatnya tetap dimuat.",
    "never": "Tidak pernah",
    "oneHour": "Setelah 1 jam",
    "hours": "Setelah {n} jam",
    "minutes": "Setelah {n} menit"
  },
  "appearance": {
    "lead": "Perubahan langsung terlihat dan disimpan untuk lain kali.",
    "theme": "Tema",
    "themeHint": "Sistem mengikuti pengaturan terang atau gelap {device}.",
    "system": "Sistem",
    "light": "Terang",
    "dark": "Gelap",
    "colour": "Warna aksen",
    "colourHint": "Aksen dan permukaan. Tema tetap menentukan terang, gelap, atau perangkat.",
    "defaultColour": "Bawaan",
    "ocean": "Samudra",
    "forest": "Hutan",
    "ember": "Bara"
  },
  "chatSection": {
    "lead": "Tipografi, kepadatan baca, dan animasi balasan.",
    "textSize": "Ukuran teks",
    "textSizeHint": "{size} px. Antara {min} dan {max}.",
    "pixels": "{size} piksel",
    "followUps": "Tampilkan saran lanjutan",
    "followUpsHint": "Setelah jawaban, hingga tiga pertanyaan singkat dibuat di perangkat ini. Model yang lambat tidak mendapat saran."
  },
};
