// The quick-ask window, French.
export default {
  askTolvar: "Demander à Tolvar",
  ask: "Demander",
  stop: "Arrêter",
  close: "Fermer",
  presets: ["Résume mes rappels du jour", "Rédige une courte note de suivi", "Retiens une note pour plus tard"],
  noModel: "Aucun modèle n'est encore installé. Installez-en un pour commencer à discuter.",
  runningLocally: "Fonctionne en local",
  hint: "Entrée pour envoyer · Échap pour fermer",
  openInTolvar: "Ouvrir dans Tolvar",
};
