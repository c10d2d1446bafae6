// The command palette, the shortcuts sheet and the help sheet, German.
export default {
  palette: "Befehlspalette",
  typeCommand: "Befehl eingeben",
  close: "Schließen",
  noMatch: "Kein Befehl passt.",
  footer: "Befehlspalette · Lokale Suche in der App",
  escToClose: "Esc zum Schließen",
  shortcutsTitle: "Tastenkürzel",
  or: " oder ",
  help: "Hilfe",
  version: "Version",
  notAvailable: "Nicht verfügbar",
  whatsNew: "Neuigkeiten",
  commands: {
    "new-chat": [
      "Neuer Chat",
      "Ein leeres Gespräch beginnen",
    ],
    "go-today": [
      "Zu Heute",
      "Was heute ansteht",
    ],
    "go-chat": [
      "Zum Chat",
      "Gespräche",
    ],
    "go-models": [
      "Zu Modelle",
      "Bibliothek und Downloads",
    ],
    "go-network": [
      "Zu Netzwerk",
      "Was dieses Gerät verlassen hat und wann Tolvar fragt",
    ],
    "go-assistants": [
      "Zu Assistenten",
      "Anweisungen und Standards",
    ],
    "go-memory": [
      "Zu Gedächtnis",
      "Was Tolvar sich merkt",
    ],
    "go-settings": [
      "Zu Einstellungen",
      "Darstellung, Tastenkürzel, Datenschutz",
    ],
    export: [
      "Gedächtnis exportieren",
      "Alles, was Tolvar sich merkt, in einem Ordner speichern",
      "Sicherung Backup",
    ],
    recovery: [
      "Wiederherstellung und Startprüfung",
      "Was Tolvar beim Start gefunden hat",
    ],
    webhooks: [
      "Webhooks",
      "Einem anderen Programm Bescheid sagen, wenn hier etwas passiert",
      "Rückruf",
    ],
    "tool-servers": [
      "Tool-Server",
      "Werkzeuge für den Chat, von Servern, die du hinzufügst",
      "MCP",
    ],
    "theme-system": [
      "Design: wie das System",
      "Darstellung",
    ],
    "theme-light": [
      "Design: hell",
      "Darstellung",
    ],
    "theme-dark": [
      "Design: dunkel",
      "Darstellung",
    ],
    shortcuts: [
      "Tastenkürzel",
      "Alle Tastenkürzel",
    ],
    help: [
      "Hilfe und Neuigkeiten",
      "Anleitungen, Version und letzte Änderungen",
    ],
    about: [
      "Über Tolvar",
      "Die Version, die Lizenzen und was dieser Build nicht kann",
      "MCP Tool-Server",
    ],
    feedback: [
      "Feedback senden",
      "Sag uns, was schiefging oder was du ändern würdest",
    ],
  },
  bindings: {
    "New chat": "Neuer Chat",
    "Command palette": "Befehlspalette",
    "Keyboard shortcuts": "Tastenkürzel",
    Settings: "Einstellungen",
    Chat: "Chat",
    Models: "Modelle",
    Assistants: "Assistenten",
    Memory: "Gedächtnis",
    "Read the newest answer aloud": "Neueste Antwort vorlesen",
    "Stop generating": "Erzeugen stoppen",
    "Edit your last message": "Letzte Nachricht bearbeiten",
    "Quit Tolvar": "Tolvar beenden",
  },
  howtos: [
    {
      id: "get-model",
      title: "Ein Modell holen",
      steps: "Öffne Modelle, wähle das empfohlene Modell und lade es herunter. Tolvar fragt, bevor der Download beginnt.",
    },
    {
      id: "answer-asks",
      title: "Auf Tolvars Fragen antworten",
      steps: "Tolvar fragt, bevor etwas online geht. Deine Antworten und jede Verbindung stehen auf der Netzwerk-Seite.",
    },
    {
      id: "save-memory",
      title: "Eine Erinnerung speichern",
      steps: "Öffne Gedächtnis, wähle Merken, tippe eine Tatsache und dann Speichern auf der Karte. Nichts wird gespeichert, bevor du Speichern klickst.",
    },
    {
      id: "ask-sources",
      title: "Fragen und Quellen sehen",
      steps: "Stelle im Chat eine Frage. Eine Antwort, die deine Erinnerungen genutzt hat, nennt sie darunter.",
    },
    {
      id: "palette",
      title: "Jeden Befehl finden",
      steps: "Drücke ⌘K (Ctrl+K), um die Befehlspalette zu öffnen. ⌘/ (Ctrl+/) listet alle Tastenkürzel.",
    },
  ],
};
