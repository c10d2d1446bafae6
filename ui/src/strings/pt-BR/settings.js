// Settings words, Portuguese (Brazil).
export default {
  "on": "Ativado",
  "off": "Desativado",
  "title": "Configurações",
  "listLabel": "Seções das configurações",
  "sections": {
    "general": "Idioma",
    "appearance": "Aparência",
    "chat": "Chat",
    "shortcuts": "Atalhos",
    "voice": "Voz",
    "personalize": "Personalizar",
    "performance": "Desempenho",
    "models": "Motor",
    "privacy": "Privacidade",
    "permissions": "Permissões",
    "receipt": "Recibo de privacidade",
    "applock": "Bloqueio do app",
    "export": "Backup",
    "devices": "Compartilhamento",
    "cloud": "Servidores",
    "recovery": "Redefinir",
    "developer": "Desenvolvedor",
    "advanced": "Avançado",
    "tools": "Servidores de ferramentas",
    "apis": "APIs",
    "help": "Ajuda",
    "feedback": "Feedback",
    "about": "Sobre"
  },
  "groups": {
    "general": "Geral",
    "assistant": "IA e assistente",
    "privacy": "Privacidade e segurança",
    "data": "Dados e dispositivos",
    "support": "Suporte"
  },
  "routeRows": {
    "assistants": "Assistentes",
    "schedules": "Agendamentos",
    "network": "Rede"
  },
  "needsLook": "Precisa de atenção",
  "searchLabel": "Pesquisar configurações",
  "resultsLabel": "Configurações correspondentes",
  "noMatch": "Nenhuma configuração com esse nome",
  "clearSearch": "Limpar pesquisa",
  "reading": "Lendo suas configurações…",
  "tryAgain": "Tentar de novo",
  "upgradeNotice": "Os modelos na nuvem saíram do Tolvar. Suas chaves foram apagadas deste dispositivo. Seus chats antigos continuam aqui.",
  "review": "Revisar",
  "reviewLabel": "Revisar: {text}",
  "dismiss": "Dispensar até a próxima abertura",
  "more": " E mais {n}.",
  "notBuilt": "Esta seção ainda não foi feita.",
  "problems": {
    "blocked": "O Tolvar não conseguiu abrir seus dados.",
    "readingStopped": "A leitura de um documento parou.",
    "readingStoppedNamed": "A leitura de um documento parou: {name}.",
    "didNotFinish": {
      "correctionReview": "Uma revisão de correção não terminou.",
      "extractionRun": "A leitura de um documento não terminou.",
      "forget": "Um esquecimento não terminou.",
      "export": "Uma exportação não terminou.",
      "other": "Uma operação não terminou."
    },
    "engine": "O motor do modelo não iniciou.",
    "engineMissing": "O motor do Tolvar está faltando nesta instalação. Reinstale o Tolvar para corrigir.",
    "custody": "Nem todos os seus controles de armazenamento estão verificados."
  }
};
