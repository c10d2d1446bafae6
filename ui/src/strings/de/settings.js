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
  },
  "privacy": {
    "lead": "Was Tolvar mit deinen Daten macht, in einfachen Worten.",
    "onDevice": "Deine Chats, Erinnerungen und Dokumente werden auf {device} gespeichert.",
    "howTitle": "Wie Tolvar deine Privatsphäre schützt",
    "points": [
      {
        "bold": "Dein Gedächtnis, deine Chats und Dokumente liegen in einem Datenordner auf deinem eigenen Gerät",
        "rest": ". Die App hat keine Analyse und schickt uns keine Nutzungsberichte. Tolvar schickt deine Chats an keinen KI-Dienst. Nur Server, die du hinzufügst, erhalten Chattext, nachdem du es erlaubt hast."
      },
      {
        "bold": "Tolvar kann sich für Grundfunktionen verbinden",
        "rest": ", etwa um ein Modell herunterzuladen. Das geschieht nur, wenn du es startest. Ein Download fragt nach einer Datei mit Namen; er trägt nichts über dich."
      },
      {
        "bold": "Die App verbindet sich nur mit dem Internet, wenn du es willst oder eine Funktion es braucht",
        "rest": "."
      },
      {
        "bold": "Tolvar fragt, bevor es deine Worte ins Internet schickt.",
        "rest": " Standardmäßig fragt es beim ersten Mal, wenn es eine Website aus einem neuen Grund nutzen will, und zeigt dir den genauen Text. Unten kannst du wählen, jedes Mal gefragt zu werden oder nie, dann wird es nur aufgezeichnet."
      },
      {
        "bold": "Tolvar hält diese Versprechen selbst, nicht das System von {device}.",
        "rest": " Zum Prüfen öffne die Seite Netzwerk. Sie listet jede Verbindung, die Tolvar hergestellt hat."
      }
    ],
    "webSearch": "Websuche",
    "webSearchOff": "Aus. Es wird nichts gesucht.",
    "webSearchOn": "An. Jede Suche fragt dich zuerst und zeigt die Wörter.",
    "service": "Suchdienst",
    "serviceHint": "Wohin Websuchen gehen, wenn du sie bestätigst.",
    "builtIn": "Eingebauter Standard",
    "custom": "Eigene Such-URL",
    "customHint": "Nutze eine https://-Adresse oder eine http://-Adresse im lokalen Netz, etwa eine selbst betriebene SearXNG-Instanz.",
    "urlError": "Gib eine gültige https://-Such-URL ein oder eine http://-Adresse in deinem lokalen Netz.",
    "save": "Speichern",
    "mask": "Persönliche Angaben vor der Websuche verbergen",
    "maskHint": "Namen, Telefonnummern und privates Gedächtnis vor dem Senden einer Websuche entfernen",
    "unmaskedTitle": "Persönliche Daten in Websuchen senden?",
    "unmaskedBody": "Persönliche Angaben werden so gesendet, wie sie eingegeben wurden.",
    "cancel": "Abbrechen",
    "turnOn": "Einschalten",
    "crashOffer": "Nach einem Absturz anbieten, einen Bericht zu senden",
    "crashOfferOn": "An. Tolvar fragt einmal nach einem Absturz, einer App, die nicht mehr reagierte, einem Wiederherstellungsbildschirm oder einem unvollständigen Start, und zeigt dir jedes Wort, bevor etwas gesendet wird.",
    "crashOfferOff": "Aus. Tolvar fragt nie, und nichts verlässt das Gerät."
  },
  "general": {
    "basics": "Grundlagen",
    "model": "Modell",
    "language": "Sprache",
    "system": "Systemstandard ({name})",
    "languageHint": "Die Wörter auf dem Bildschirm. Deine Chats und Erinnerungen ändern sich nicht.",
    "drafts": "Andere Sprachen als Englisch sind Entwürfe, die auf die Durchsicht durch Muttersprachler warten.",
    "sendKey": "Nachricht senden mit",
    "sendKeyHint": "Die andere Taste fügt eine neue Zeile ein.",
    "keepRunning": "Im Infobereich weiterlaufen",
    "keepRunningHint": "Das Schließen des Fensters blendet Tolvar in den Infobereich aus, statt es zu beenden. Öffne es von dort wieder.",
    "idleUnload": "Modell nach Leerlauf entladen",
    "idleUnloadHint": "Wie lange ohne Nutzung, bevor das Modell den Speicher verlässt. Nie hält es geladen.",
    "never": "Nie",
    "oneHour": "Nach 1 Stunde",
    "hours": "Nach {n} Stunden",
    "minutes": "Nach {n} Minuten"
  },
  "appearance": {
    "lead": "Änderungen zeigen sich sofort und bleiben fürs nächste Mal.",
    "theme": "Design",
    "themeHint": "System folgt der hellen oder dunklen Einstellung von {device}.",
    "system": "System",
    "light": "Hell",
    "dark": "Dunkel",
    "colour": "Akzentfarben",
    "colourHint": "Akzent und Flächen. Das Design legt weiter hell, dunkel oder Gerät fest.",
    "defaultColour": "Standard",
    "ocean": "Ozean",
    "forest": "Wald",
    "ember": "Glut"
  },
  "chatSection": {
    "lead": "Schrift, Lesedichte und Antwortanimation.",
    "textSize": "Textgröße",
    "textSizeHint": "{size} px. Zwischen {min} und {max}.",
    "pixels": "{size} Pixel",
    "followUps": "Folgefragen vorschlagen",
    "followUpsHint": "Nach einer Antwort bis zu drei kurze Fragen, auf diesem Gerät erstellt. Langsame Modelle bekommen keine Vorschläge."
  },
};
