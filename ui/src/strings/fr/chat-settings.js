export default {
  "toggle": "Réglages du chat",
  "toggleChanged": "Réglages du chat, modifiés pour ce chat",
  "title": "Réglages du chat",
  "intro": "Ils ne s’appliquent qu’à ce chat.",
  "ownSettings": "Ce chat a ses propres réglages.",
  "followsAssistant": "Suit l’assistant.",
  "followsModel": "Suit les valeurs par défaut du modèle.",
  "effort": "Effort",
  "effortHint": "Combien {model} réfléchit avant de répondre. Faible est plus rapide. Élevé prend plus de temps.",
  "labels": {
    "temperature": "Température",
    "topP": "Top P",
    "maxTokens": "Réponse la plus longue"
  },
  "hints": {
    "temperature": "Plus bas est plus régulier, plus haut est plus varié.",
    "topP": "Limite le choix des mots au groupe le plus probable.",
    "maxTokens": "Limite la longueur d’une réponse, en jetons."
  },
  "emptyAssistant": "Vide suit l’assistant.",
  "emptyModel": "Vide suit la valeur du modèle.",
  "choices": {
    "temperature": [
      "0.0 : Précis",
      "0.3 : Posé",
      "0.7 : Équilibré",
      "1.0 : Créatif",
      "1.4 : Exploratoire"
    ],
    "topP": [
      "0.5 : Ciblé",
      "0.8 : Équilibré",
      "0.9 : Naturel",
      "0.95 : Large",
      "1.0 : Complet"
    ]
  },
  "tokens": "{n} jetons",
  "modelDefault": "Valeur du modèle",
  "errors": {
    "temperature": "Un nombre de 0 à 5, ou laissez vide pour suivre l’assistant.",
    "topP": "Un nombre de 0 à 1, ou laissez vide pour suivre l’assistant.",
    "maxTokens": "Un nombre entier d’au moins 1, ou laissez vide pour suivre l’assistant."
  },
  "resetAssistant": "Revenir aux valeurs de l’assistant",
  "resetModel": "Revenir aux valeurs par défaut",
  "resetTip": "Ce chat suit son assistant, il n’y a donc rien à réinitialiser.",
  "cancel": "Annuler",
  "save": "Enregistrer",
  "saving": "Enregistrement…",
  "fixFirst": "Corrigez d’abord le champ signalé.",
  "saved": "Réglages du chat enregistrés. Ils s’appliquent dès la prochaine réponse.",
  "savedFirst": "Réglages du chat enregistrés. Ils s'appliqueront à votre premier message.",
  "cloudLine": "Avec un serveur que vous avez ajouté, ces nombres partent vers {host} avec chaque message, comme déjà pour les assistants.",
  "followsNow": "Ce chat suit maintenant l’assistant.",
  "failed": "Les réglages du chat n’ont pas pu être {action} : {reason}",
  "actionSaved": "enregistrés",
  "actionReset": "réinitialisés",
  "noThread": "Ce chat n’existe plus."
};
