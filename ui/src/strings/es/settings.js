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
  },
  "privacy": {
    "lead": "Lo que Tolvar hace con tus datos, en palabras sencillas.",
    "onDevice": "Tus chats, recuerdos y documentos se guardan en {device}.",
    "howTitle": "Cómo protege Tolvar tu privacidad",
    "points": [
      {
        "bold": "Tu memoria, tus chats y tus documentos se guardan en una carpeta de datos en tu propio dispositivo",
        "rest": ". La app no tiene analíticas ni nos envía informes de uso. Tolvar no envía tus chats a ningún servicio de IA. Solo los servidores que añades reciben texto de chat, después de que lo permitas."
      },
      {
        "bold": "Tolvar puede conectarse para funciones básicas",
        "rest": ", como descargar un modelo. Solo lo hace cuando tú lo inicias. Una descarga pide un archivo por su nombre; no lleva nada sobre ti."
      },
      {
        "bold": "La app se conecta a internet solo cuando tú lo pides o cuando una función lo necesita",
        "rest": "."
      },
      {
        "bold": "Tolvar pregunta antes de enviar tus palabras a internet.",
        "rest": " Por defecto pregunta la primera vez que quiere usar un sitio web por un motivo nuevo, y te muestra el texto exacto. Abajo puedes elegir que pregunte siempre, o que nunca pregunte y solo lo registre."
      },
      {
        "bold": "Tolvar cumple estas promesas por sí mismo, no el sistema de {device}.",
        "rest": " Para comprobarlo, abre la página Red. Muestra cada conexión que Tolvar ha hecho."
      }
    ],
    "webSearch": "Búsqueda web",
    "webSearchOff": "Desactivada. No se busca nada.",
    "webSearchOn": "Activada. Cada búsqueda te pregunta antes y muestra las palabras.",
    "service": "Servicio de búsqueda",
    "serviceHint": "Adónde se envían las búsquedas web cuando las confirmas.",
    "builtIn": "Predeterminado integrado",
    "custom": "URL de búsqueda propia",
    "customHint": "Usa una dirección https://, o una dirección http:// de tu red local, como una instancia propia de SearXNG.",
    "urlError": "Escribe una URL de búsqueda https:// válida, o una dirección http:// de tu red local.",
    "save": "Guardar",
    "mask": "Ocultar datos personales antes de buscar en la web",
    "maskHint": "Quita nombres, números de teléfono y memoria privada antes de enviar una búsqueda web",
    "unmaskedTitle": "¿Enviar datos personales en las búsquedas web?",
    "unmaskedBody": "Los datos personales se enviarán tal como se escribieron.",
    "cancel": "Cancelar",
    "turnOn": "Activar",
    "crashOffer": "Ofrecer enviar un informe tras un fallo",
    "crashOfferOn": "Activado. Tolvar pregunta una vez tras un fallo, una app que dejó de responder, una pantalla de recuperación o un inicio que no terminó, y te muestra cada palabra antes de enviar nada.",
    "crashOfferOff": "Desactivado. Tolvar nunca pregunta y nada sale del dispositivo."
  },
  "general": {
    "basics": "Básico",
    "model": "Modelo",
    "language": "Idioma",
    "system": "Predeterminado del sistema ({name})",
    "languageHint": "Las palabras de la pantalla. Tus chats y recuerdos no cambian.",
    "drafts": "Los idiomas distintos del inglés son borradores que esperan la revisión de un hablante nativo.",
    "sendKey": "Enviar un mensaje con",
    "sendKeyHint": "La otra tecla añade una línea nueva.",
    "keepRunning": "Seguir en la bandeja del sistema",
    "keepRunningHint": "Cerrar la ventana oculta Tolvar en la bandeja del sistema en lugar de salir. Ábrelo de nuevo desde allí.",
    "idleUnload": "Descargar el modelo tras estar inactivo",
    "idleUnloadHint": "Cuánto tiempo sin uso antes de que el modelo salga de la memoria. Nunca lo mantiene cargado.",
    "never": "Nunca",
    "oneHour": "Tras 1 hora",
    "hours": "Tras {n} horas",
    "minutes": "Tras {n} minutos"
  },
  "appearance": {
    "lead": "Los cambios se ven al instante y se guardan para la próxima vez.",
    "theme": "Tema",
    "themeHint": "Sistema sigue el ajuste claro u oscuro de {device}.",
    "system": "Sistema",
    "light": "Claro",
    "dark": "Oscuro",
    "colour": "Colores de acento",
    "colourHint": "Acento y superficies. El tema sigue fijando claro, oscuro o el del dispositivo.",
    "defaultColour": "Predeterminado",
    "ocean": "Océano",
    "forest": "Bosque",
    "ember": "Brasa"
  },
  "chatSection": {
    "lead": "Tipografía, densidad de lectura y animación de respuesta.",
    "textSize": "Tamaño del texto",
    "textSizeHint": "{size} px. Entre {min} y {max}.",
    "pixels": "{size} píxeles",
    "followUps": "Mostrar sugerencias de seguimiento",
    "followUpsHint": "Tras una respuesta, hasta tres preguntas breves hechas en este dispositivo. Los modelos lentos no reciben sugerencias."
  },
};
