// Settings words, French.
export default {
  "on": "Activé",
  "off": "Désactivé",
  "title": "Réglages",
  "listLabel": "Sections des réglages",
  "sections": {
    "general": "Langue",
    "appearance": "Apparence",
    "chat": "Discussion",
    "shortcuts": "Raccourcis",
    "voice": "Voix",
    "personalize": "Personnaliser",
    "performance": "Performances",
    "models": "Moteur",
    "privacy": "Confidentialité",
    "permissions": "Autorisations",
    "receipt": "Reçu de confidentialité",
    "applock": "Verrouillage de l’app",
    "export": "Sauvegarde",
    "devices": "Partage",
    "cloud": "Serveurs",
    "recovery": "Réinitialiser",
    "developer": "Développeur",
    "advanced": "Avancé",
    "tools": "Serveurs d’outils",
    "apis": "API",
    "help": "Aide",
    "feedback": "Avis",
    "about": "À propos"
  },
  "groups": {
    "general": "Général",
    "assistant": "IA et assistant",
    "privacy": "Confidentialité et sécurité",
    "data": "Données et appareils",
    "support": "Assistance"
  },
  "routeRows": {
    "assistants": "Assistants",
    "schedules": "Planifications",
    "network": "Réseau"
  },
  "needsLook": "À vérifier",
  "searchLabel": "Rechercher dans les réglages",
  "resultsLabel": "Réglages correspondants",
  "noMatch": "Aucun réglage de ce nom",
  "clearSearch": "Effacer la recherche",
  "reading": "Lecture de vos réglages…",
  "tryAgain": "Réessayer",
  "upgradeNotice": "Les modèles cloud ont quitté Tolvar. Vos clés ont été supprimées de cet appareil. Vos anciennes discussions sont toujours là.",
  "review": "Examiner",
  "reviewLabel": "Examiner : {text}",
  "dismiss": "Masquer jusqu’au prochain lancement",
  "more": " Et {n} de plus.",
  "notBuilt": "Cette section n’est pas encore faite.",
  "problems": {
    "blocked": "Tolvar n’a pas pu ouvrir vos données.",
    "readingStopped": "La lecture d’un document s’est arrêtée.",
    "readingStoppedNamed": "La lecture d’un document s’est arrêtée : {name}.",
    "didNotFinish": {
      "correctionReview": "Une revue de correction n’a pas abouti.",
      "extractionRun": "La lecture d’un document n’a pas abouti.",
      "forget": "Un oubli n’a pas abouti.",
      "export": "Un export n’a pas abouti.",
      "other": "Une opération n’a pas abouti."
    },
    "engine": "Le moteur du modèle n’a pas démarré.",
    "engineMissing": "Le moteur de Tolvar manque dans cette installation. Réinstallez Tolvar pour corriger cela.",
    "custody": "Vos contrôles de stockage ne sont pas tous vérifiés."
  }
};
