export default {
  "toggle": "Chat-Einstellungen",
  "toggleChanged": "Chat-Einstellungen, für diesen Chat geändert",
  "title": "Chat-Einstellungen",
  "intro": "Diese gelten nur für diesen Chat.",
  "ownSettings": "Dieser Chat nutzt eigene Einstellungen.",
  "followsAssistant": "Folgt dem Assistenten.",
  "followsModel": "Folgt den Standardwerten des Modells.",
  "effort": "Aufwand",
  "effortHint": "Wie viel {model} nachdenkt, bevor es antwortet. Niedrig ist schneller. Hoch dauert länger.",
  "labels": {
    "temperature": "Temperatur",
    "topP": "Top P",
    "maxTokens": "Längste Antwort"
  },
  "hints": {
    "temperature": "Niedriger ist gleichmäßiger, höher ist abwechslungsreicher.",
    "topP": "Begrenzt die Wortwahl auf die wahrscheinlichste Gruppe.",
    "maxTokens": "Begrenzt, wie lang eine Antwort sein kann, in Tokens."
  },
  "emptyAssistant": "Leer folgt dem Assistenten.",
  "emptyModel": "Leer folgt dem Standard des Modells.",
  "choices": {
    "temperature": [
      "0.0: Präzise",
      "0.3: Ruhig",
      "0.7: Ausgewogen",
      "1.0: Kreativ",
      "1.4: Erkundend"
    ],
    "topP": [
      "0.5: Fokussiert",
      "0.8: Ausgewogen",
      "0.9: Natürlich",
      "0.95: Breit",
      "1.0: Voll"
    ]
  },
  "tokens": "{n} Tokens",
  "modelDefault": "Modellstandard",
  "errors": {
    "temperature": "Eine Zahl von 0 bis 5, oder leer lassen, um dem Assistenten zu folgen.",
    "topP": "Eine Zahl von 0 bis 1, oder leer lassen, um dem Assistenten zu folgen.",
    "maxTokens": "Eine ganze Zahl ab 1, oder leer lassen, um dem Assistenten zu folgen."
  },
  "resetAssistant": "Auf Standard des Assistenten zurücksetzen",
  "resetModel": "Auf Standardwerte zurücksetzen",
  "resetTip": "Dieser Chat folgt seinem Assistenten, hier gibt es nichts zurückzusetzen.",
  "cancel": "Abbrechen",
  "save": "Speichern",
  "saving": "Wird gespeichert…",
  "fixFirst": "Korrigiere zuerst das markierte Feld.",
  "saved": "Chat-Einstellungen gespeichert. Sie gelten ab der nächsten Antwort.",
  "savedFirst": "Chat-Einstellungen gespeichert. Sie gelten ab Ihrer ersten Nachricht.",
  "cloudLine": "Mit einem Server, den Sie hinzugefügt haben, gehen diese Zahlen mit jeder Nachricht an {host}, wie schon bei Assistenten.",
  "followsNow": "Dieser Chat folgt jetzt dem Assistenten.",
  "failed": "Die Chat-Einstellungen konnten nicht {action} werden: {reason}",
  "actionSaved": "gespeichert",
  "actionReset": "zurückgesetzt",
  "noThread": "Diesen Chat gibt es nicht mehr."
};
