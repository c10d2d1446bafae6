// Settings words, German.
export default {
  "on": "An",
  "off": "Aus",
  "title": "Einstellungen",
  "listLabel": "Bereiche der Einstellungen",
  "sections": {
    "general": "Sprache",
    "appearance": "Darstellung",
    "chat": "Chat",
    "shortcuts": "Tastenkürzel",
    "voice": "Stimme",
    "personalize": "Personalisieren",
    "performance": "Leistung",
    "models": "Engine",
    "privacy": "Datenschutz",
    "permissions": "Berechtigungen",
    "receipt": "Datenschutzbeleg",
    "applock": "App-Sperre",
    "export": "Sicherung",
    "devices": "Teilen",
    "cloud": "Server",
    "recovery": "Zurücksetzen",
    "developer": "Entwickler",
    "advanced": "Erweitert",
    "tools": "Tool-Server",
    "apis": "APIs",
    "help": "Hilfe",
    "feedback": "Feedback",
    "about": "Über"
  },
  "groups": {
    "general": "Allgemein",
    "assistant": "KI & Assistent",
    "privacy": "Datenschutz & Sicherheit",
    "data": "Daten & Geräte",
    "support": "Support"
  },
  "routeRows": {
    "assistants": "Assistenten",
    "schedules": "Zeitpläne",
    "network": "Netzwerk"
  },
  "needsLook": "Bitte ansehen",
  "searchLabel": "Einstellungen durchsuchen",
  "resultsLabel": "Passende Einstellungen",
  "noMatch": "Keine Einstellung mit diesem Namen",
  "clearSearch": "Suche löschen",
  "reading": "Deine Einstellungen werden gelesen…",
  "tryAgain": "Erneut versuchen",
  "upgradeNotice": "Cloud-Modelle gibt es in Tolvar nicht mehr. Deine Schlüssel wurden von diesem Gerät gelöscht. Deine alten Chats sind noch da.",
  "review": "Prüfen",
  "reviewLabel": "Prüfen: {text}",
  "dismiss": "Bis zum nächsten Start ausblenden",
  "more": " Und {n} weitere.",
  "notBuilt": "Dieser Bereich ist noch nicht gebaut.",
  "problems": {
    "blocked": "Tolvar konnte deine Daten nicht öffnen.",
    "readingStopped": "Das Lesen eines Dokuments wurde unterbrochen.",
    "readingStoppedNamed": "Das Lesen eines Dokuments wurde unterbrochen: {name}.",
    "didNotFinish": {
      "correctionReview": "Eine Korrekturprüfung wurde nicht fertig.",
      "extractionRun": "Das Lesen eines Dokuments wurde nicht fertig.",
      "forget": "Ein Vergessen wurde nicht fertig.",
      "export": "Ein Export wurde nicht fertig.",
      "other": "Ein Vorgang wurde nicht fertig."
    },
    "engine": "Die Modell-Engine ist nicht gestartet.",
    "engineMissing": "Tolvars Engine fehlt in dieser Installation. Installiere Tolvar neu, um das zu beheben.",
    "custody": "Nicht alle deine Speicherkontrollen sind bestätigt."
  }
};
