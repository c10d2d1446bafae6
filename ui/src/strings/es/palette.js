// The command palette, the shortcuts sheet and the help sheet, Spanish.
export default {
  palette: "Paleta de comandos",
  typeCommand: "Escribe un comando",
  close: "Cerrar",
  noMatch: "Ningún comando coincide.",
  footer: "Paleta de comandos · Búsqueda local en la app",
  escToClose: "Esc para cerrar",
  shortcutsTitle: "Atajos de teclado",
  or: " o ",
  help: "Ayuda",
  version: "Versión",
  notAvailable: "No disponible",
  whatsNew: "Novedades",
  commands: {
    "new-chat": [
      "Nuevo chat",
      "Empieza una conversación vacía",
    ],
    "go-today": [
      "Ir a Hoy",
      "Lo que te espera hoy",
    ],
    "go-chat": [
      "Ir a Chat",
      "Conversaciones",
    ],
    "go-models": [
      "Ir a Modelos",
      "Biblioteca y descargas",
    ],
    "go-network": [
      "Ir a Red",
      "Qué ha salido de este dispositivo y cuándo pregunta Tolvar",
    ],
    "go-assistants": [
      "Ir a Asistentes",
      "Instrucciones y valores predeterminados",
    ],
    "go-memory": [
      "Ir a Memoria",
      "Lo que Tolvar recuerda",
    ],
    "go-settings": [
      "Ir a Ajustes",
      "Apariencia, atajos, privacidad",
    ],
    export: [
      "Exportar tu memoria",
      "Guarda todo lo que Tolvar recuerda en una carpeta",
      "copia de seguridad respaldo",
    ],
    recovery: [
      "Recuperación y comprobación de inicio",
      "Lo que Tolvar encontró al iniciarse",
    ],
    webhooks: [
      "Webhooks",
      "Avisa a otro programa cuando ocurra algo aquí",
      "retrollamada",
    ],
    "tool-servers": [
      "Servidores de herramientas",
      "Herramientas que un chat puede usar, de servidores que añades",
      "MCP",
    ],
    "theme-system": [
      "Tema: seguir al sistema",
      "Apariencia",
    ],
    "theme-light": [
      "Tema: claro",
      "Apariencia",
    ],
    "theme-dark": [
      "Tema: oscuro",
      "Apariencia",
    ],
    shortcuts: [
      "Atajos de teclado",
      "Todos los atajos",
    ],
    help: [
      "Ayuda y novedades",
      "Guías, la versión y los cambios recientes",
    ],
    about: [
      "Acerca de Tolvar",
      "La versión, las licencias y lo que esta versión no hace",
      "MCP servidores de herramientas",
    ],
    feedback: [
      "Enviar comentarios",
      "Cuéntanos qué falló o qué cambiarías",
    ],
  },
  bindings: {
    "New chat": "Nuevo chat",
    "Command palette": "Paleta de comandos",
    "Keyboard shortcuts": "Atajos de teclado",
    Settings: "Ajustes",
    Chat: "Chat",
    Models: "Modelos",
    Assistants: "Asistentes",
    Memory: "Memoria",
    "Read the newest answer aloud": "Leer en voz alta la última respuesta",
    "Stop generating": "Detener la generación",
    "Edit your last message": "Editar tu último mensaje",
    "Quit Tolvar": "Salir de Tolvar",
  },
  howtos: [
    {
      id: "get-model",
      title: "Conseguir un modelo",
      steps: "Abre Modelos, elige el modelo recomendado y descárgalo. Tolvar pregunta antes de empezar la descarga.",
    },
    {
      id: "answer-asks",
      title: "Responder a lo que Tolvar pregunta",
      steps: "Tolvar pregunta antes de que algo se conecte a internet. Tus respuestas y cada conexión aparecen en la página Red.",
    },
    {
      id: "save-memory",
      title: "Guardar un recuerdo",
      steps: "Abre Memoria, elige Recordar, escribe un dato y pulsa Guardar en la tarjeta. No se guarda nada hasta que pulses Guardar.",
    },
    {
      id: "ask-sources",
      title: "Preguntar y ver las fuentes",
      steps: "En Chat, haz una pregunta. Una respuesta que usó tus recuerdos los nombra debajo.",
    },
    {
      id: "palette",
      title: "Encontrar cualquier comando",
      steps: "Pulsa ⌘K (Ctrl+K) para abrir la paleta de comandos. ⌘/ (Ctrl+/) muestra todos los atajos.",
    },
  ],
};
