export default {
  "title": "Predefinição de resposta",
  "none": "Predefinição: nenhuma",
  "chip": "Predefinição: {name}",
  "choose": "Predefinição de resposta {name}",
  "edit": "Editar predefinição {name}",
  "newPreset": "Nova predefinição…",
  "name": "Nome da predefinição",
  "instruction": "Instrução",
  "hint": "Instrução extra para a próxima resposta. Salva neste dispositivo.",
  "save": "Salvar predefinição",
  "delete": "Excluir predefinição",
  "refused": "Uma predefinição precisa de um nome e de uma instrução."
};
