export default {
  "toggle": "Configurações do chat",
  "toggleChanged": "Configurações do chat, alteradas para este chat",
  "title": "Configurações do chat",
  "intro": "Valem só para este chat.",
  "ownSettings": "Este chat usa configurações próprias.",
  "followsAssistant": "Seguindo o assistente.",
  "followsModel": "Seguindo os padrões do modelo.",
  "effort": "Esforço",
  "effortHint": "Quanto {model} pensa antes de responder. Baixo é mais rápido. Alto demora mais.",
  "labels": {
    "temperature": "Temperatura",
    "topP": "Top P",
    "maxTokens": "Resposta mais longa"
  },
  "hints": {
    "temperature": "Mais baixo é mais estável, mais alto é mais variado.",
    "topP": "Limita a escolha de palavras ao grupo mais provável.",
    "maxTokens": "Limita o tamanho de uma resposta, em tokens."
  },
  "emptyAssistant": "Vazio segue o assistente.",
  "emptyModel": "Vazio segue o padrão do modelo.",
  "choices": {
    "temperature": [
      "0.0: Precisa",
      "0.3: Estável",
      "0.7: Equilibrada",
      "1.0: Criativa",
      "1.4: Exploratória"
    ],
    "topP": [
      "0.5: Focada",
      "0.8: Equilibrada",
      "0.9: Natural",
      "0.95: Ampla",
      "1.0: Completa"
    ]
  },
  "tokens": "{n} tokens",
  "modelDefault": "Padrão do modelo",
  "errors": {
    "temperature": "Um número de 0 a 5, ou deixe vazio para seguir o assistente.",
    "topP": "Um número de 0 a 1, ou deixe vazio para seguir o assistente.",
    "maxTokens": "Um número inteiro de pelo menos 1, ou deixe vazio para seguir o assistente."
  },
  "resetAssistant": "Voltar ao padrão do assistente",
  "resetModel": "Voltar aos padrões",
  "resetTip": "Este chat segue o assistente, então não há nada para redefinir.",
  "cancel": "Cancelar",
  "save": "Salvar",
  "saving": "Salvando…",
  "fixFirst": "Corrija primeiro o campo marcado.",
  "saved": "Configurações do chat salvas. Valem a partir da próxima resposta.",
  "savedFirst": "Configurações do chat salvas. Elas valerão para a sua primeira mensagem.",
  "cloudLine": "Com um servidor que você adicionou, estes números vão para {host} a cada mensagem, como já acontece com os assistentes.",
  "followsNow": "Este chat agora segue o assistente.",
  "failed": "Não foi possível {action} as configurações do chat: {reason}",
  "actionSaved": "salvar",
  "actionReset": "redefinir",
  "noThread": "Este chat não existe mais."
};
