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
  },
  "privacy": {
    "lead": "Ce que Tolvar fait de vos données, en termes simples.",
    "onDevice": "Vos discussions, souvenirs et documents sont stockés sur {device}.",
    "howTitle": "Comment Tolvar protège votre vie privée",
    "points": [
      {
        "bold": "Votre mémoire, vos discussions et vos documents sont gardés dans un dossier de données sur votre propre appareil",
        "rest": ". L’app n’a aucune mesure d’audience et ne nous envoie aucun rapport d’utilisation. Tolvar n’envoie vos discussions à aucun service d’IA. Seuls les serveurs que vous ajoutez reçoivent le texte des discussions, après votre accord."
      },
      {
        "bold": "Tolvar peut se connecter pour des fonctions de base",
        "rest": ", comme télécharger un modèle. Il ne le fait que lorsque vous le lancez. Un téléchargement demande un fichier par son nom ; il ne transporte rien sur vous."
      },
      {
        "bold": "L’app se connecte à internet seulement quand vous le demandez ou qu’une fonction en a besoin",
        "rest": "."
      },
      {
        "bold": "Tolvar demande avant d’envoyer vos mots sur internet.",
        "rest": " Par défaut, il demande la première fois qu’il veut utiliser un site pour une raison nouvelle, et vous montre le texte exact. Vous pouvez choisir ci-dessous d’être consulté à chaque fois, ou jamais et seulement noté."
      },
      {
        "bold": "Tolvar tient ces promesses lui-même, pas le système de {device}.",
        "rest": " Pour vérifier, ouvrez la page Réseau. Elle liste chaque connexion faite par Tolvar."
      }
    ],
    "webSearch": "Recherche web",
    "webSearchOff": "Désactivée. Rien n’est recherché.",
    "webSearchOn": "Activée. Chaque recherche vous demande d’abord et montre les mots.",
    "service": "Service de recherche",
    "serviceHint": "Où les recherches web sont envoyées quand vous les confirmez.",
    "builtIn": "Par défaut intégré",
    "custom": "URL de recherche personnalisée",
    "customHint": "Utilisez une adresse https://, ou une adresse http:// de votre réseau local, comme une instance SearXNG auto-hébergée.",
    "urlError": "Saisissez une URL de recherche https:// valide, ou une adresse http:// de votre réseau local.",
    "save": "Enregistrer",
    "mask": "Masquer les données personnelles avant une recherche web",
    "maskHint": "Retirer noms, numéros de téléphone et mémoire privée avant d’envoyer une requête web",
    "unmaskedTitle": "Envoyer des données personnelles dans les recherches web ?",
    "unmaskedBody": "Les données personnelles seront envoyées telles que saisies.",
    "cancel": "Annuler",
    "turnOn": "Activer",
    "crashOffer": "Proposer d’envoyer un rapport après un plantage",
    "crashOfferOn": "Activé. Tolvar demande une fois après un plantage, une app qui ne répondait plus, un écran de récupération ou un démarrage inachevé, et vous montre chaque mot avant tout envoi.",
    "crashOfferOff": "Désactivé. Tolvar ne demande jamais et rien ne quitte l’appareil."
  },
  "general": {
    "basics": "Essentiel",
    "model": "Modèle",
    "language": "Langue",
    "system": "Par défaut du système ({name})",
    "languageHint": "Les mots à l’écran. Vos discussions et souvenirs ne changent pas.",
    "drafts": "Les langues autres que l’anglais sont des brouillons en attente de relecture par un locuteur natif.",
    "sendKey": "Envoyer un message avec",
    "sendKeyHint": "L’autre touche ajoute une ligne.",
    "keepRunning": "Rester actif dans la zone de notification",
    "keepRunningHint": "Fermer la fenêtre range Tolvar dans la zone de notification au lieu de quitter. Rouvrez-le depuis là.",
    "idleUnload": "Décharger le modèle après inactivité",
    "idleUnloadHint": "Durée sans usage avant que le modèle quitte la mémoire. Jamais le garde chargé.",
    "never": "Jamais",
    "oneHour": "Après 1 heure",
    "hours": "Après {n} heures",
    "minutes": "Après {n} minutes"
  },
  "appearance": {
    "lead": "Les changements s’affichent tout de suite et sont gardés pour la prochaine fois.",
    "theme": "Thème",
    "themeHint": "Système suit le réglage clair ou sombre de {device}.",
    "system": "Système",
    "light": "Clair",
    "dark": "Sombre",
    "colour": "Couleurs d’accent",
    "colourHint": "Accent et surfaces. Le thème règle toujours clair, sombre ou l’appareil.",
    "defaultColour": "Par défaut",
    "ocean": "Océan",
    "forest": "Forêt",
    "ember": "Braise"
  },
  "chatSection": {
    "lead": "Typographie, densité de lecture et animation des réponses.",
    "textSize": "Taille du texte",
    "textSizeHint": "{size} px. Entre {min} et {max}.",
    "pixels": "{size} pixels",
    "followUps": "Afficher des suggestions de relance",
    "followUpsHint": "Après une réponse, jusqu’à trois courtes questions, créées sur cet appareil. Les modèles lents n’en proposent pas."
  },
};
