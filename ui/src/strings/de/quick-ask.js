// The quick-ask window, German.
export default {
  askTolvar: "Tolvar fragen",
  ask: "Fragen",
  stop: "Stopp",
  close: "Schließen",
  presets: ["Fasse meine Erinnerungen für heute zusammen", "Entwirf eine kurze Nachfass-Notiz", "Merke dir eine Notiz für später"],
  noModel: "Noch kein Modell installiert. Installiere eines, um zu chatten.",
  runningLocally: "Läuft lokal",
  hint: "Enter zum Senden · Esc zum Schließen",
  openInTolvar: "In Tolvar öffnen",
};
