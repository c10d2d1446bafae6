// The engine section's words, German.
export default {
  library: "Bibliothek, Downloads und Engine-Einstellungen",
  libraryHint: "Installiere, entferne und optimiere Modelle auf der Seite Modelle.",
  openModels: "Modelle öffnen",
  showLarger: "Modelle zeigen, die größer sind als {device}",
  showLargerHint: "Standardmäßig aus. Entdecken zeigt nur Modelle, die in den Speicher von {device} passen, außer du schaltest dies ein.",
  keepChats: "Lange Chats bereithalten",
  keepChatsHint: "Speichert die Stelle jedes Chats auf diesem Gerät, damit ein langer Chat beim Zurückkehren schneller antwortet. Wird mit dem Chat gelöscht.",
  reuse: "Früheren Text wiederverwenden",
  reuseHint: "Beschleunigt Antworten, die frühere Formulierungen wiederholen. Ändert nie die Wörter.",
  toolCalls: "Werkzeugaufrufe gültig halten",
  toolCallsHint: "Sorgt dafür, dass die Anfrage an ein Werkzeug immer wohlgeformt ist, auch bei kleinen Modellen.",
  thermalGuard: "Hitzeschutz",
  thermalGuardHint: "Wird dieses Gerät kritisch heiß, stoppt eine laufende Antwort, damit es abkühlen kann. Aus, warnt der Chat nur.",
};
