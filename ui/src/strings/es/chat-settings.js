export default {
  "toggle": "Ajustes del chat",
  "toggleChanged": "Ajustes del chat, cambiados para este chat",
  "title": "Ajustes del chat",
  "intro": "Se aplican solo a este chat.",
  "ownSettings": "Este chat usa sus propios ajustes.",
  "followsAssistant": "Sigue al asistente.",
  "followsModel": "Sigue los valores del modelo.",
  "effort": "Esfuerzo",
  "effortHint": "Cuánto piensa {model} antes de responder. Bajo es más rápido. Alto tarda más.",
  "labels": {
    "temperature": "Temperatura",
    "topP": "Top P",
    "maxTokens": "Respuesta más larga"
  },
  "hints": {
    "temperature": "Más bajo es más estable, más alto es más variado.",
    "topP": "Limita la elección de palabras al grupo más probable.",
    "maxTokens": "Limita cuánto puede durar una respuesta, en tokens."
  },
  "emptyAssistant": "Vacío sigue al asistente.",
  "emptyModel": "Vacío sigue el valor del modelo.",
  "choices": {
    "temperature": [
      "0.0: Precisa",
      "0.3: Estable",
      "0.7: Equilibrada",
      "1.0: Creativa",
      "1.4: Exploradora"
    ],
    "topP": [
      "0.5: Centrada",
      "0.8: Equilibrada",
      "0.9: Natural",
      "0.95: Amplia",
      "1.0: Completa"
    ]
  },
  "tokens": "{n} tokens",
  "modelDefault": "Valor del modelo",
  "errors": {
    "temperature": "Un número de 0 a 5, o déjalo vacío para seguir al asistente.",
    "topP": "Un número de 0 a 1, o déjalo vacío para seguir al asistente.",
    "maxTokens": "Un número entero de al menos 1, o déjalo vacío para seguir al asistente."
  },
  "resetAssistant": "Restablecer al valor del asistente",
  "resetModel": "Restablecer valores",
  "resetTip": "Este chat sigue a su asistente, así que no hay nada que restablecer.",
  "cancel": "Cancelar",
  "save": "Guardar",
  "saving": "Guardando…",
  "fixFirst": "Corrige primero el campo marcado.",
  "saved": "Ajustes del chat guardados. Se aplican desde la próxima respuesta.",
  "savedFirst": "Ajustes del chat guardados. Se aplicarán a tu primer mensaje.",
  "cloudLine": "Con un servidor que añadiste, estos números van a {host} con cada mensaje, como ya ocurre con los asistentes.",
  "followsNow": "Este chat ahora sigue al asistente.",
  "failed": "No se pudieron {action} los ajustes del chat: {reason}",
  "actionSaved": "guardar",
  "actionReset": "restablecer",
  "noThread": "Este chat ya no existe."
};
