// The engine section's words, Turkish.
export default {
  library: "Kitaplık, indirmeler ve motor ayarları",
  libraryHint: "Modelleri Modeller sayfasında kur, kaldır ve ayarla.",
  openModels: "Modeller'i aç",
  showLarger: "{device} için büyük modelleri göster",
  showLargerHint: "Varsayılan olarak kapalı. Bunu açmadıkça Keşfet yalnızca {device} belleğine sığan modelleri listeler.",
  keepChats: "Uzun sohbetleri hazır tut",
  keepChatsHint: "Her sohbetin yerini bu cihazda saklar; uzun bir sohbete dönünce daha hızlı yanıt gelir. Sohbetle birlikte silinir.",
  reuse: "Önceki metni yeniden kullan",
  reuseHint: "Önceki ifadeleri tekrarlayan yanıtları hızlandırır. Kelimeleri asla değiştirmez.",
  toolCalls: "Araç çağrılarını geçerli tut",
  toolCallsHint: "Bir araca giden isteği küçük modellerde bile her zaman düzgün biçimde tutar.",
  thermalGuard: "Isı koruması",
  thermalGuardHint: "Bu cihaz kritik derecede ısındığında, süren yanıt soğuyabilmesi için durur. Kapalıyken sohbet yalnızca uyarır.",
};
