// The quick-ask window, Spanish.
export default {
  askTolvar: "Pregunta a Tolvar",
  ask: "Preguntar",
  stop: "Detener",
  close: "Cerrar",
  presets: ["Resume mis recordatorios de hoy", "Redacta una nota de seguimiento rápida", "Recuerda una nota para más tarde"],
  noModel: "Aún no hay ningún modelo instalado. Instala uno para empezar a chatear.",
  runningLocally: "Funciona en este equipo",
  hint: "Intro para enviar · Esc para cerrar",
  openInTolvar: "Abrir en Tolvar",
};
