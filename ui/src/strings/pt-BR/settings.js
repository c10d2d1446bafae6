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
  },
  "privacy": {
    "lead": "O que o Tolvar faz com seus dados, em palavras simples.",
    "onDevice": "Seus chats, memórias e documentos ficam guardados em {device}.",
    "howTitle": "Como o Tolvar protege sua privacidade",
    "points": [
      {
        "bold": "Sua memória, seus chats e documentos ficam numa pasta de dados no seu próprio dispositivo",
        "rest": ". O app não tem análises e não nos envia relatórios de uso. O Tolvar não envia seus chats a nenhum serviço de IA. Só os servidores que você adiciona recebem texto de chat, depois que você permitir."
      },
      {
        "bold": "O Tolvar pode se conectar para recursos básicos",
        "rest": ", como baixar um modelo. Ele só faz isso quando você inicia. Um download pede um arquivo pelo nome; não leva nada sobre você."
      },
      {
        "bold": "O app só se conecta à internet quando você pede ou quando um recurso precisa",
        "rest": "."
      },
      {
        "bold": "O Tolvar pergunta antes de enviar suas palavras para a internet.",
        "rest": " Por padrão, ele pergunta na primeira vez que quer usar um site por um motivo novo e mostra o texto exato. Abaixo você pode escolher ser perguntado sempre, ou nunca e só registrar."
      },
      {
        "bold": "O Tolvar cumpre essas promessas sozinho, não o sistema de {device}.",
        "rest": " Para conferir, abra a página Rede. Ela lista cada conexão que o Tolvar fez."
      }
    ],
    "webSearch": "Pesquisa na web",
    "webSearchOff": "Desativada. Nada é pesquisado.",
    "webSearchOn": "Ativada. Cada pesquisa pergunta antes e mostra as palavras.",
    "service": "Serviço de pesquisa",
    "serviceHint": "Para onde as pesquisas na web vão quando você as confirma.",
    "builtIn": "Padrão integrado",
    "custom": "URL de pesquisa personalizada",
    "customHint": "Use um endereço https:// ou um endereço http:// da rede local, como uma instância própria do SearXNG.",
    "urlError": "Digite uma URL de pesquisa https:// válida ou um endereço http:// da sua rede local.",
    "save": "Salvar",
    "mask": "Ocultar dados pessoais antes da pesquisa na web",
    "maskHint": "Remove nomes, números de telefone e memória privada antes de enviar uma pesquisa",
    "unmaskedTitle": "Enviar dados pessoais nas pesquisas na web?",
    "unmaskedBody": "Os dados pessoais serão enviados como foram digitados.",
    "cancel": "Cancelar",
    "turnOn": "Ativar",
    "crashOffer": "Oferecer envio de relatório após uma falha",
    "crashOfferOn": "Ativado. O Tolvar pergunta uma vez após uma falha, um app que parou de responder, uma tela de recuperação ou uma abertura que não terminou, e mostra cada palavra antes de enviar qualquer coisa.",
    "crashOfferOff": "Desativado. O Tolvar nunca pergunta e nada sai do dispositivo."
  },
  "general": {
    "basics": "Básico",
    "model": "Modelo",
    "language": "Idioma",
    "system": "Padrão do sistema ({name})",
    "languageHint": "As palavras na tela. Seus chats e memórias não mudam.",
    "drafts": "Idiomas além do inglês são rascunhos que aguardam revisão de um falante nativo.",
    "sendKey": "Enviar uma mensagem com",
    "sendKeyHint": "A outra tecla adiciona uma nova linha.",
    "keepRunning": "Continuar na bandeja do sistema",
    "keepRunningHint": "Fechar a janela esconde o Tolvar na bandeja do sistema em vez de sair. Abra-o de novo por lá.",
    "idleUnload": "Descarregar o modelo após ficar ocioso",
    "idleUnloadHint": "Quanto tempo sem uso antes de o modelo sair da memória. Nunca o mantém carregado.",
    "never": "Nunca",
    "oneHour": "Após 1 hora",
    "hours": "Após {n} horas",
    "minutes": "Após {n} minutos"
  },
  "appearance": {
    "lead": "As mudanças aparecem na hora e ficam para a próxima vez.",
    "theme": "Tema",
    "themeHint": "Sistema segue a configuração clara ou escura de {device}.",
    "system": "Sistema",
    "light": "Claro",
    "dark": "Escuro",
    "colour": "Cores de destaque",
    "colourHint": "Destaque e superfícies. O tema ainda define claro, escuro ou o do dispositivo.",
    "defaultColour": "Padrão",
    "ocean": "Oceano",
    "forest": "Floresta",
    "ember": "Brasa"
  },
  "chatSection": {
    "lead": "Tipografia, densidade de leitura e animação das respostas.",
    "textSize": "Tamanho do texto",
    "textSizeHint": "{size} px. Entre {min} e {max}.",
    "pixels": "{size} pixels",
    "followUps": "Mostrar sugestões de continuação",
    "followUpsHint": "Após uma resposta, até três perguntas curtas, feitas neste dispositivo. Modelos lentos não recebem sugestões."
  },
};
