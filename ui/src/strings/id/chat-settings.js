export default {
  "toggle": "Pengaturan obrolan",
  "toggleChanged": "Pengaturan obrolan, diubah untuk obrolan ini",
  "title": "Pengaturan obrolan",
  "intro": "Ini hanya berlaku untuk obrolan ini.",
  "ownSettings": "Obrolan ini memakai pengaturannya sendiri.",
  "followsAssistant": "Mengikuti asisten.",
  "followsModel": "Mengikuti bawaan model.",
  "effort": "Upaya",
  "effortHint": "Seberapa banyak {model} berpikir sebelum menjawab. Rendah lebih cepat. Tinggi lebih lama.",
  "labels": {
    "temperature": "Suhu",
    "topP": "Top P",
    "maxTokens": "Jawaban terpanjang"
  },
  "hints": {
    "temperature": "Lebih rendah lebih stabil, lebih tinggi lebih beragam.",
    "topP": "Membatasi pilihan kata ke kelompok yang paling mungkin.",
    "maxTokens": "Membatasi panjang satu jawaban, dalam token."
  },
  "emptyAssistant": "Kosong mengikuti asisten.",
  "emptyModel": "Kosong mengikuti bawaan model.",
  "choices": {
    "temperature": [
      "0.0: Presisi",
      "0.3: Stabil",
      "0.7: Seimbang",
      "1.0: Kreatif",
      "1.4: Menjelajah"
    ],
    "topP": [
      "0.5: Terfokus",
      "0.8: Seimbang",
      "0.9: Alami",
      "0.95: Luas",
      "1.0: Penuh"
    ]
  },
  "tokens": "{n} token",
  "modelDefault": "Bawaan model",
  "errors": {
    "temperature": "Angka dari 0 sampai 5, atau kosongkan untuk mengikuti asisten.",
    "topP": "Angka dari 0 sampai 1, atau kosongkan untuk mengikuti asisten.",
    "maxTokens": "Bilangan bulat minimal 1, atau kosongkan untuk mengikuti asisten."
  },
  "resetAssistant": "Kembalikan ke bawaan asisten",
  "resetModel": "Kembalikan ke bawaan",
  "resetTip": "Obrolan ini mengikuti asistennya, jadi tidak ada yang perlu dikembalikan.",
  "cancel": "Batal",
  "save": "Simpan",
  "saving": "Menyimpan…",
  "fixFirst": "Perbaiki kotak yang ditandai dulu.",
  "saved": "Pengaturan obrolan disimpan. Berlaku mulai jawaban berikutnya.",
  "savedFirst": "Pengaturan obrolan disimpan. Berlaku untuk pesan pertama Anda.",
  "cloudLine": "Dengan server yang Anda tambahkan, angka-angka ini dikirim ke {host} bersama setiap pesan, seperti yang sudah terjadi untuk asisten.",
  "followsNow": "Obrolan ini sekarang mengikuti asisten.",
  "failed": "Pengaturan obrolan tidak dapat {action}: {reason}",
  "actionSaved": "disimpan",
  "actionReset": "dikembalikan",
  "noThread": "Obrolan ini sudah tidak ada."
};
