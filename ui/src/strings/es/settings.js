// Settings words, Spanish.
export default {
  "on": "Activado",
  "off": "Desactivado",
  "title": "Ajustes",
  "listLabel": "Secciones de ajustes",
  "sections": {
    "general": "Idioma",
    "appearance": "Apariencia",
    "chat": "Chat",
    "shortcuts": "Atajos",
    "voice": "Voz",
    "personalize": "Personalizar",
    "performance": "Rendimiento",
    "models": "Motor",
    "privacy": "Privacidad",
    "permissions": "Permisos",
    "receipt": "Recibo de privacidad",
    "applock": "Bloqueo de la app",
    "export": "Copia de seguridad",
    "devices": "Compartir",
    "cloud": "Servidores",
    "recovery": "Restablecer",
    "developer": "Desarrollador",
    "advanced": "Avanzado",
    "tools": "Servidores de herramientas",
    "apis": "API",
    "help": "Ayuda",
    "feedback": "Comentarios",
    "about": "Acerca de"
  },
  "groups": {
    "general": "General",
    "assistant": "IA y asistente",
    "privacy": "Privacidad y seguridad",
    "data": "Datos y dispositivos",
    "support": "Soporte"
  },
  "routeRows": {
    "assistants": "Asistentes",
    "schedules": "Programaciones",
    "network": "Red"
  },
  "needsLook": "Requiere atención",
  "searchLabel": "Buscar en ajustes",
  "resultsLabel": "Ajustes que coinciden",
  "noMatch": "Ningún ajuste se llama así",
  "clearSearch": "Borrar búsqueda",
  "reading": "Leyendo tus ajustes…",
  "tryAgain": "Reintentar",
  "upgradeNotice": "Los modelos en la nube ya no están en Tolvar. Tus claves se borraron de este dispositivo. Tus chats antiguos siguen aquí.",
  "review": "Revisar",
  "reviewLabel": "Revisar: {text}",
  "dismiss": "Ocultar hasta el próximo inicio",
  "more": " Y {n} más.",
  "notBuilt": "Esta sección aún no está hecha.",
  "problems": {
    "blocked": "Tolvar no pudo abrir tus datos.",
    "readingStopped": "Se detuvo la lectura de un documento.",
    "readingStoppedNamed": "Se detuvo la lectura de un documento: {name}.",
    "didNotFinish": {
      "correctionReview": "Una revisión de corrección no terminó.",
      "extractionRun": "La lectura de un documento no terminó.",
      "forget": "Un olvido no terminó.",
      "export": "Una exportación no terminó.",
      "other": "Una operación no terminó."
    },
    "engine": "El motor del modelo no se inició.",
    "engineMissing": "Falta el motor de Tolvar en esta instalación. Reinstala Tolvar para arreglarlo.",
    "custody": "No todos tus controles de almacenamiento están verificados."
  }
};
