export default {
  "title": "Antwortvorlage",
  "none": "Vorlage: Keine",
  "chip": "Vorlage: {name}",
  "choose": "Antwortvorlage {name}",
  "edit": "Vorlage {name} bearbeiten",
  "newPreset": "Neue Vorlage…",
  "name": "Name der Vorlage",
  "instruction": "Anweisung",
  "hint": "Zusätzliche Anweisung für die nächste Antwort. Auf diesem Gerät gespeichert.",
  "save": "Vorlage speichern",
  "delete": "Vorlage löschen",
  "refused": "Eine Vorlage braucht einen Namen und eine Anweisung."
};
