// The engine section's words, Spanish.
export default {
  library: "Biblioteca, descargas y ajustes del motor",
  libraryHint: "Instala, quita y ajusta modelos en la página Modelos.",
  openModels: "Abrir Modelos",
  showLarger: "Mostrar modelos más grandes que {device}",
  showLargerHint: "Desactivado por defecto. Descubrir solo muestra modelos que caben en la memoria de {device}, salvo que actives esto.",
  keepChats: "Mantener listos los chats largos",
  keepChatsHint: "Guarda el punto de cada chat en este dispositivo para que un chat largo responda antes al volver. Se borra con el chat.",
  reuse: "Reutilizar texto anterior",
  reuseHint: "Acelera las respuestas que repiten frases anteriores. Nunca cambia las palabras.",
  toolCalls: "Mantener válidas las llamadas a herramientas",
  toolCallsHint: "Hace que la petición a una herramienta esté siempre bien formada, incluso con modelos pequeños.",
  thermalGuard: "Protección térmica",
  thermalGuardHint: "Cuando este dispositivo se calienta de forma crítica, la respuesta en curso se detiene para que se enfríe. Desactivada, el chat solo avisa.",
};
