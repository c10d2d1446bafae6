// The command palette, the shortcuts sheet and the help sheet, French.
export default {
  palette: "Palette de commandes",
  typeCommand: "Tapez une commande",
  close: "Fermer",
  noMatch: "Aucune commande ne correspond.",
  footer: "Palette de commandes · Recherche locale dans l'app",
  escToClose: "Échap pour fermer",
  shortcutsTitle: "Raccourcis clavier",
  or: " ou ",
  help: "Aide",
  version: "Version",
  notAvailable: "Non disponible",
  whatsNew: "Nouveautés",
  commands: {
    "new-chat": [
      "Nouveau chat",
      "Commencer une conversation vide",
    ],
    "go-today": [
      "Aller à Aujourd'hui",
      "Ce qui vous attend aujourd'hui",
    ],
    "go-chat": [
      "Aller au Chat",
      "Conversations",
    ],
    "go-models": [
      "Aller aux Modèles",
      "Bibliothèque et téléchargements",
    ],
    "go-network": [
      "Aller au Réseau",
      "Ce qui a quitté cet appareil, et quand Tolvar demande",
    ],
    "go-assistants": [
      "Aller aux Assistants",
      "Instructions et réglages par défaut",
    ],
    "go-memory": [
      "Aller à la Mémoire",
      "Ce dont Tolvar se souvient",
    ],
    "go-settings": [
      "Aller aux Réglages",
      "Apparence, raccourcis, confidentialité",
    ],
    export: [
      "Exporter votre mémoire",
      "Enregistrer tout ce dont Tolvar se souvient dans un dossier",
      "sauvegarde",
    ],
    recovery: [
      "Récupération et contrôle au démarrage",
      "Ce que Tolvar a trouvé au démarrage",
    ],
    webhooks: [
      "Webhooks",
      "Prévenir un autre programme quand quelque chose se passe ici",
      "rappel",
    ],
    "tool-servers": [
      "Serveurs d’outils",
      "Des outils qu’un chat peut utiliser, sur des serveurs que vous ajoutez",
      "MCP",
    ],
    "theme-system": [
      "Thème : suivre le système",
      "Apparence",
    ],
    "theme-light": [
      "Thème : clair",
      "Apparence",
    ],
    "theme-dark": [
      "Thème : sombre",
      "Apparence",
    ],
    shortcuts: [
      "Raccourcis clavier",
      "Tous les raccourcis",
    ],
    help: [
      "Aide et nouveautés",
      "Guides, version et changements récents",
    ],
    about: [
      "À propos de Tolvar",
      "La version, les licences et ce que cette version ne fait pas",
      "MCP serveurs d’outils",
    ],
    feedback: [
      "Envoyer un avis",
      "Dites-nous ce qui n'a pas marché ou ce que vous changeriez",
    ],
  },
  bindings: {
    "New chat": "Nouveau chat",
    "Command palette": "Palette de commandes",
    "Keyboard shortcuts": "Raccourcis clavier",
    Settings: "Réglages",
    Chat: "Chat",
    Models: "Modèles",
    Assistants: "Assistants",
    Memory: "Mémoire",
    "Read the newest answer aloud": "Lire à voix haute la dernière réponse",
    "Stop generating": "Arrêter la génération",
    "Edit your last message": "Modifier votre dernier message",
    "Quit Tolvar": "Quitter Tolvar",
  },
  howtos: [
    {
      id: "get-model",
      title: "Obtenir un modèle",
      steps: "Ouvrez Modèles, choisissez le modèle recommandé et téléchargez-le. Tolvar demande avant le début du téléchargement.",
    },
    {
      id: "answer-asks",
      title: "Répondre aux questions de Tolvar",
      steps: "Tolvar demande avant que quoi que ce soit passe en ligne. Vos réponses et chaque connexion sont listées sur la page Réseau.",
    },
    {
      id: "save-memory",
      title: "Enregistrer un souvenir",
      steps: "Ouvrez Mémoire, choisissez Retenir, tapez un fait, puis Enregistrer sur la carte. Rien n'est enregistré avant que vous cliquiez sur Enregistrer.",
    },
    {
      id: "ask-sources",
      title: "Demander et voir les sources",
      steps: "Dans Chat, posez une question. Une réponse qui a utilisé vos souvenirs les nomme en dessous.",
    },
    {
      id: "palette",
      title: "Trouver n'importe quelle commande",
      steps: "Appuyez sur ⌘K (Ctrl+K) pour ouvrir la palette de commandes. ⌘/ (Ctrl+/) liste tous les raccourcis.",
    },
  ],
};
