export default {
  "title": "Préréglage de réponse",
  "none": "Préréglage : aucun",
  "chip": "Préréglage : {name}",
  "choose": "Préréglage de réponse {name}",
  "edit": "Modifier le préréglage {name}",
  "newPreset": "Nouveau préréglage…",
  "name": "Nom du préréglage",
  "instruction": "Instruction",
  "hint": "Instruction supplémentaire pour la prochaine réponse. Enregistrée sur cet appareil.",
  "save": "Enregistrer le préréglage",
  "delete": "Supprimer le préréglage",
  "refused": "Un préréglage a besoin d’un nom et d’une instruction."
};
