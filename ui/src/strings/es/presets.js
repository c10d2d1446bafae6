export default {
  "title": "Ajuste de respuesta",
  "none": "Ajuste: ninguno",
  "chip": "Ajuste: {name}",
  "choose": "Ajuste de respuesta {name}",
  "edit": "Editar ajuste {name}",
  "newPreset": "Nuevo ajuste…",
  "name": "Nombre del ajuste",
  "instruction": "Instrucción",
  "hint": "Instrucción extra para la próxima respuesta. Se guarda en este dispositivo.",
  "save": "Guardar ajuste",
  "delete": "Eliminar ajuste",
  "refused": "Un ajuste necesita un nombre y una instrucción."
};
