// The engine section's words, French.
export default {
  library: "Bibliothèque, téléchargements et réglages du moteur",
  libraryHint: "Installez, supprimez et réglez les modèles sur la page Modèles.",
  openModels: "Ouvrir Modèles",
  showLarger: "Afficher les modèles plus grands que {device}",
  showLargerHint: "Désactivé par défaut. Découvrir ne montre que les modèles qui tiennent dans la mémoire de {device}, sauf si vous activez ceci.",
  keepChats: "Garder les longues conversations prêtes",
  keepChatsHint: "Enregistre la position de chaque conversation sur cet appareil pour qu'une longue conversation réponde plus vite à votre retour. Supprimé avec la conversation.",
  reuse: "Réutiliser le texte précédent",
  reuseHint: "Accélère les réponses qui reprennent des formulations précédentes. Ne change jamais les mots.",
  toolCalls: "Garder les appels d'outils valides",
  toolCallsHint: "Rend toujours bien formée la requête envoyée à un outil, même avec de petits modèles.",
  thermalGuard: "Protection thermique",
  thermalGuardHint: "Quand cet appareil devient dangereusement chaud, une réponse en cours s'arrête pour qu'il refroidisse. Désactivée, la conversation avertit seulement.",
};
