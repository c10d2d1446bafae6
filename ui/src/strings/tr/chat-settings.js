export default {
  "toggle": "Sohbet ayarları",
  "toggleChanged": "Sohbet ayarları, bu sohbet için değişti",
  "title": "Sohbet ayarları",
  "intro": "Bunlar yalnızca bu sohbete uygulanır.",
  "ownSettings": "Bu sohbet kendi ayarlarını kullanıyor.",
  "followsAssistant": "Asistanı izliyor.",
  "followsModel": "Modelin varsayılanlarını izliyor.",
  "effort": "Çaba",
  "effortHint": "{model} yanıtlamadan önce ne kadar düşünür. Düşük daha hızlı. Yüksek daha uzun sürer.",
  "labels": {
    "temperature": "Sıcaklık",
    "topP": "Top P",
    "maxTokens": "En uzun yanıt"
  },
  "hints": {
    "temperature": "Düşük daha dengeli, yüksek daha çeşitli.",
    "topP": "Kelime seçimini en olası gruba sınırlar.",
    "maxTokens": "Bir yanıtın ne kadar uzun olabileceğini simge olarak sınırlar."
  },
  "emptyAssistant": "Boş bırakılırsa asistan izlenir.",
  "emptyModel": "Boş bırakılırsa model varsayılanı izlenir.",
  "choices": {
    "temperature": [
      "0.0: Kesin",
      "0.3: Dengeli",
      "0.7: Orta",
      "1.0: Yaratıcı",
      "1.4: Keşifçi"
    ],
    "topP": [
      "0.5: Odaklı",
      "0.8: Orta",
      "0.9: Doğal",
      "0.95: Geniş",
      "1.0: Tam"
    ]
  },
  "tokens": "{n} simge",
  "modelDefault": "Model varsayılanı",
  "errors": {
    "temperature": "0 ile 5 arasında bir sayı girin veya asistanı izlemek için boş bırakın.",
    "topP": "0 ile 1 arasında bir sayı girin veya asistanı izlemek için boş bırakın.",
    "maxTokens": "En az 1 olan bir tam sayı girin veya asistanı izlemek için boş bırakın."
  },
  "resetAssistant": "Asistan varsayılanına sıfırla",
  "resetModel": "Varsayılanlara sıfırla",
  "resetTip": "Bu sohbet asistanını izliyor, sıfırlanacak bir şey yok.",
  "cancel": "İptal",
  "save": "Kaydet",
  "saving": "Kaydediliyor…",
  "fixFirst": "Önce işaretli kutuyu düzeltin.",
  "saved": "Sohbet ayarları kaydedildi. Sonraki yanıttan itibaren geçerli.",
  "savedFirst": "Sohbet ayarları kaydedildi. İlk mesajınızdan itibaren geçerli olacak.",
  "cloudLine": "Eklediğiniz bir sunucuyla bu sayılar, asistanlarda olduğu gibi her mesajla {host} adresine gider.",
  "followsNow": "Bu sohbet artık asistanı izliyor.",
  "failed": "Sohbet ayarları {action}: {reason}",
  "actionSaved": "kaydedilemedi",
  "actionReset": "sıfırlanamadı",
  "noThread": "Bu sohbet artık yok."
};
